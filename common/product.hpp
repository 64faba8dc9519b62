#pragma once
// Product facts shown to users: in help texts, the crash report and the new-version notice.

namespace common {

inline constexpr const char* kProductVersion = "7.5.0";
inline constexpr const char* kHomepage = "https://norvoc.example.org";
inline constexpr const char* kAuthors = "Norvoc maintainers <support@norvoc.example.org>";

}  // namespace common
