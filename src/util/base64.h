// Base64 (RFC 4648, standard alphabet with padding): how a file travels
// inside a JSON request body. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace telvaro::util {

std::string Base64Encode(std::string_view bytes);
// The bytes of base64 text; blanks and line breaks are skipped, padding is
// optional. Nothing for any other character or a dangling last symbol.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace telvaro::util
