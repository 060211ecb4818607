#pragma once
// The "format" ids of the project envelopes that more than one area reads or writes, declared once.

#include <string_view>

namespace corv {

// The research and development envelopes a stone repair reads and writes.
inline constexpr std::string_view kResearchFormat = "Corvenstead65Research";
inline constexpr std::string_view kDevelopmentFormat = "Corvenstead70Development";
// The mixed-ownership development form: owned editing, retained lettering and the studio write it.
inline constexpr std::string_view kMixedDevelopmentFormat = "Corvenstead70ADevelopment";
// A plain project, as created from the default template.
inline constexpr std::string_view kPlainProjectFormat = "CorvensteadDivurarozoRurade";

}  // namespace corv
