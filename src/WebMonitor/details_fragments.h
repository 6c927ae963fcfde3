// The section fragments of the job details and job edit pages. A section is
// one row of the job frame's outer table: details_section, details_header,
// its title, details_header_end, its rows, details_section_end.
#pragma once

inline constexpr const char* details_section = "<tr class=\"jobInfo\">";
inline constexpr const char* details_header =
    "<td><table width=\"100%\" border=\"0\" cellspacing=\"2\" cellpadding=\"2\"><tr><td colspan=\"2\" "
    "class=\"jobTitle\">";
inline constexpr const char* details_header_end = "</td></tr>";
inline constexpr const char* details_section_end = "<tr><td>&nbsp;</td></tr></table></td></tr>";
// Closes the frame's outer table that the job frame leaves open.
inline constexpr const char* details_page_end = "<tr><td>&nbsp;</td></tr></tbody></table>";
