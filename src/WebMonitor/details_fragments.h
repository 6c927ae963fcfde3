// The section fragments the details pages (jobs and servers) share: a
// section is a row of the page's outer table holding a titled table of
// label/value rows.
#pragma once

inline constexpr const char* details_section = "<tr class=\"jobInfo\">";
inline constexpr const char* details_header =
    "<td><table width=\"100%\" border=\"0\" cellspacing=\"2\" cellpadding=\"2\"><tr><td colspan=\"2\" "
    "class=\"jobTitle\">";
inline constexpr const char* details_header_end = "</td></tr>";
inline constexpr const char* details_info_title = "<tr class=\"jobInfo\"><td width=\"20%\" align=\"right\" nowrap>";
inline constexpr const char* details_info_value = "</td><td width=\"80%\" nowrap>";
inline constexpr const char* details_info_end = "</td></tr>";
inline constexpr const char* details_section_end = "<tr><td>&nbsp;</td></tr></table></td></tr>";
// Closes the frame's outer table that the job frame leaves open.
inline constexpr const char* details_page_end = "<tr><td>&nbsp;</td></tr></tbody></table>";
