// Reading query parameters: lists and counts. Internal to the api library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telvaro::api {

// "a,b,,c" → {"a", "b", "c"}: the comma-separated parts, empty ones left out.
std::vector<std::string> SplitList(const std::string& s);
// A whole unsigned decimal number and nothing else; nothing otherwise.
std::optional<uint64_t> ParseCount(const std::string& s);

}  // namespace telvaro::api
