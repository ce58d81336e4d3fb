# Runs in CPack after it has written the packages. CPack already stamps every entry with
# SOURCE_DATE_EPOCH, but it stores .tar.gz and .zip entries in directory-listing order and with
# the builder's owner, and its .deb Installed-Size counts each folder's size on the build
# machine's file system. So each package is written again here: names sorted, owner 0, times
# from SOURCE_DATE_EPOCH, no extra fields, and Installed-Size as started KiB per file plus one
# per folder, which does not depend on the file system.
set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set")
endif()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.tar\\.gz$")
    find_program(tar_tool tar REQUIRED)
    find_program(gzip_tool gzip REQUIRED)
    cmake_path(GET CPACK_TEMPORARY_DIRECTORY PARENT_PATH parent)
    cmake_path(GET CPACK_TEMPORARY_DIRECTORY FILENAME top)
    execute_process(
      COMMAND ${tar_tool} --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner
              --mtime=@${epoch} --mode=u+rwX,go+rX,go-w -C ${parent} ${top}
      COMMAND ${gzip_tool} -9 --no-name
      OUTPUT_FILE ${package}.new
      COMMAND_ERROR_IS_FATAL ANY)
    file(RENAME ${package}.new ${package})
  elseif(package MATCHES "\\.zip$")
    find_program(zip_tool zip)
    find_program(touch_tool touch REQUIRED)
    if(NOT zip_tool)
      message(FATAL_ERROR "Making a reproducible .zip needs Info-ZIP's zip (apt-get install zip)")
    endif()
    file(GLOB_RECURSE members RELATIVE ${CPACK_TEMPORARY_DIRECTORY}
         ${CPACK_TEMPORARY_DIRECTORY}/*)
    list(SORT members)
    foreach(member IN LISTS members)
      execute_process(COMMAND ${touch_tool} --date=@${epoch}
                              ${CPACK_TEMPORARY_DIRECTORY}/${member}
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
    file(REMOVE ${package})
    # zip records local time: UTC makes it the same everywhere. -X: no owner or extra times;
    # -D: no folder entries.
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0 ${zip_tool} -q -X -D -9 ${package} ${members}
      WORKING_DIRECTORY ${CPACK_TEMPORARY_DIRECTORY}
      COMMAND_ERROR_IS_FATAL ANY)
  elseif(package MATCHES "\\.deb$")
    find_program(dpkg_deb_tool dpkg-deb REQUIRED)
    set(root ${CPACK_TOPLEVEL_DIRECTORY}/deb-root)
    file(REMOVE_RECURSE ${root})
    execute_process(COMMAND ${dpkg_deb_tool} --raw-extract ${package} ${root}
                    COMMAND_ERROR_IS_FATAL ANY)
    # 1 KiB per started KiB of each file, and 1 for each folder.
    file(GLOB_RECURSE entries LIST_DIRECTORIES true ${root}/*)
    list(FILTER entries EXCLUDE REGEX "^${root}/DEBIAN(/|$)")
    set(kib 0)
    foreach(entry IN LISTS entries)
      if(IS_DIRECTORY ${entry})
        math(EXPR kib "${kib} + 1")
      else()
        file(SIZE ${entry} size)
        math(EXPR kib "${kib} + (${size} + 1023) / 1024")
      endif()
    endforeach()
    file(READ ${root}/DEBIAN/control control)
    string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control
           "${control}")
    file(WRITE ${root}/DEBIAN/control "${control}")
    file(REMOVE ${package})
    # dpkg-deb sorts the names and clamps every time to SOURCE_DATE_EPOCH.
    execute_process(
      COMMAND ${dpkg_deb_tool} --root-owner-group -Zgzip -z9 --build ${root} ${package}
      OUTPUT_QUIET
      COMMAND_ERROR_IS_FATAL ANY)
    file(REMOVE_RECURSE ${root})
  endif()
endforeach()
