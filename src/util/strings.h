// printf-style formatting (the "%d", "%g", "%.0f", "%s" of log and error
// texts) and small text helpers shared by several modules.
#pragma once

#include <string>
#include <string_view>

namespace telvaro::util {

// Like snprintf into a std::string. Use with literal formats only.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// "%g" with the shortest round-trip digits: 12.5 -> "12.5", 50000 -> "50000",
// 1000000 -> "1e+06", 0.00001 -> "1e-05".
std::string FormatG(double v);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string_view TrimSpace(std::string_view s);

}  // namespace telvaro::util
