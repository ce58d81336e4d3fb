# Joins the page sources into one document. Run with cmake -P; see CMakeLists.txt for the inputs.
# Markers in the template, each on a line of its own:
#   <!-- @styles -->      the two style elements
#   <!-- @view NAME -->   the contents of views/NAME.html
#   <!-- @script -->      the one script element
string(REPLACE "|" ";" STYLES "${STYLES}")
string(REPLACE "|" ";" SCRIPTS "${SCRIPTS}")
string(REPLACE "|" ";" VIEWS "${VIEWS}")
string(REPLACE "|" ";" UNITS "${UNITS}")

function(read_text path out)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "page source missing: ${path}")
  endif()
  file(READ "${path}" text)
  # Trim the trailing line feed so the joined file has no blank runs.
  string(REGEX REPLACE "\n+$" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# What the browser does not need, left out so the page parses and compiles faster: in scripts the
# lines that hold only a line comment, in style sheets the comments, and in both blank lines and
# indentation (no script has a string or template that spans lines, which the page lint checks).
# Every script file still begins with a line naming it.
function(drop_blank_and_indent text out)
  string(REGEX REPLACE "\n[ \t]+" "\n" text "\n${text}")
  string(REGEX REPLACE "\n\n+" "\n" text "${text}")
  string(REGEX REPLACE "^\n" "" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(compact_script text out)
  string(REGEX REPLACE "\n[ \t]*//[^\n]*" "" text "\n${text}")
  drop_blank_and_indent("${text}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(compact_style text out)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  drop_blank_and_indent("${text}" text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(replace_marker doc marker replacement out)
  string(FIND "${doc}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "marker not found in the template: ${marker}")
  endif()
  string(REPLACE "${marker}" "${replacement}" doc "${doc}")
  set(${out} "${doc}" PARENT_SCOPE)
endfunction()

read_text("${TEMPLATE}" doc)

read_text("${BASE_STYLE}" base_css)
compact_style("${base_css}" base_css)
set(rest_css "")
foreach(f IN LISTS STYLES)
  read_text("${SOURCE_DIR}/${f}" css)
  compact_style("${css}" css)
  string(APPEND rest_css "${css}\n")
endforeach()
replace_marker("${doc}" "<!-- @styles -->"
               "<style>${base_css}</style>\n<style>\n${rest_css}</style>" doc)

foreach(v IN LISTS VIEWS)
  read_text("${SOURCE_DIR}/views/${v}.html" view)
  replace_marker("${doc}" "<!-- @view ${v} -->" "${view}" doc)
endforeach()

# Developer details: JSON, embedded as a constant. "</" is escaped so no value can end the script.
read_text("${CONFIG}" config)
string(JSON config_type ERROR_VARIABLE config_error TYPE "${config}")
if(config_error OR NOT config_type STREQUAL "OBJECT")
  message(FATAL_ERROR "developer configuration is not a JSON object: ${CONFIG} ${config_error}")
endif()
string(REPLACE "</" "<\\/" config "${config}")
string(REPLACE "<!--" "<\\!--" config "${config}")

# A script file, checked and compacted. No text of it may end the script element or open an HTML
# comment inside it (either would change how the document parses).
function(read_script f out)
  read_text("${SOURCE_DIR}/${f}" part)
  string(REGEX MATCH "</[Ss][Cc][Rr][Ii][Pp][Tt]|<!--" bad "${part}")
  if(bad)
    message(FATAL_ERROR "${f} must not contain ${bad}")
  endif()
  compact_script("${part}" part)
  set(${out} "${part}" PARENT_SCOPE)
endfunction()

# Units are kept as JavaScript strings, compiled on first use: a string costs the first parse a
# quick scan instead of a parse of every function in it.
set(units_js "const PAGE_UNITS = {\n")
foreach(u IN LISTS UNITS)
  string(REGEX MATCH "^[^=]+" name "${u}")
  string(REGEX REPLACE "^[^=]*=" "" files "${u}")
  string(REPLACE "," ";" files "${files}")
  set(code "")
  foreach(f IN LISTS files)
    read_script("${f}" part)
    string(APPEND code "${part}\n")
  endforeach()
  string(REPLACE "\\" "\\\\" code "${code}")
  string(REPLACE "'" "\\'" code "${code}")
  string(REPLACE "\n" "\\n" code "${code}")
  string(APPEND units_js "'${name}': '${code}',\n")
endforeach()
string(APPEND units_js "};\n")

set(js "(function () {\n'use strict';\nconst DEVELOPER = ${config};\n${units_js}")
foreach(f IN LISTS SCRIPTS)
  read_script("${f}" part)
  string(APPEND js "// ${f}\n${part}\n")
endforeach()
string(APPEND js "})();\n")
replace_marker("${doc}" "<!-- @script -->" "<script>\n${js}</script>" doc)

string(REGEX MATCHALL "</body>" closings "${doc}")
list(LENGTH closings closing_count)
if(NOT closing_count EQUAL 1)
  message(FATAL_ERROR "the joined page must contain </body> exactly once (found ${closing_count})")
endif()

file(WRITE "${OUTPUT}.tmp" "${doc}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
