// The page document, embedded at build time from the joined page.
#pragma once

#include <string_view>

namespace ondrel {

std::string_view pageDocument();

}  // namespace ondrel
