/*
 * Turns one server's figures into HTML cells and a state box, and converts the weekly schedule to
 * and from a form. scheduleGrid writes one checkbox per day and hour, and scheduleFromForm asks
 * for the same names, so the pattern "row<d>_<h>" must stay equal in both and in the script of the
 * buttons. Nothing is kept between calls.
 */
#include "server_rows.h"

#include <cstdio>

#include "job_edit_fields.h"

StateBox serverStateBox(std::uint32_t status, bool available)
{
    // This first value stands for a status the switch does not list.
    StateBox box{"gray", "black", 114};
    switch (status) {
    case 0:
        box = {"gray", "black", 109};
        break;
    case 1:
        box = {"yellow", "black", 108};
        break;
    case 2:
        box = {"green", "silver", 110};
        break;
    case 3:
        box = {"red", "silver", 111};
        break;
    case 4:
        box = {"gray", "black", 112};
        break;
    default:
        break;
    }
    if (!available)
        box.labelKey = 113;
    return box;
}

std::string diskSpaceCell(std::uint32_t kilobytes)
{
    char text[64];
    // Kilobytes over 1048576 give GB: 1572864 becomes "1.5 GB".
    std::snprintf(text, sizeof text, "<td nowrap>%.1f GB</td>", kilobytes / 1048576.0);
    return text;
}

std::string memoryCell(float memoryF, std::uint32_t memory)
{
    // Sizes above 4294967295 bytes fit only the float figure, so it goes first; 0 or less falls
    // back to the integer.
    const double m = memoryF > 0 ? static_cast<double>(memoryF) : static_cast<double>(memory);
    char text[128];
    if (m < 1048576.0)
        std::snprintf(text, sizeof text, "<td nowrap>%f B</td>", m);
    else if (m >= 1073741824.0)
        std::snprintf(text, sizeof text, "<td nowrap>%.2f GB</td>", m / 1073741824.0);
    else
        std::snprintf(text, sizeof text, "<td nowrap>%.2f MB</td>", m / 1048576.0);
    return text;
}

std::string scheduleGrid(const std::uint32_t (&days)[7], bool readOnly, bool twelve, const ScheduleLabels& labels)
{
    const std::string disabled = readOnly ? " disabled=\"disabled\"" : "";
    const auto box = [](int d, int h) { return "f.elements['row" + std::to_string(d) + "_" + std::to_string(h) + "']"; };
    std::string out = "<tr align=\"center\"><td colspan=\"2\">\n<table class=\"jobFrm\" summary=\"Weekly Schedule\">";
    if (twelve)
        out += "<tr class=\"jobTitle\"><th></th><th colspan=\"12\">" + labels.am + "</th><th colspan=\"12\">" +
               labels.pm + "</th></tr>\n";
    out += "<tr class=\"jobInfo\"><th>" + labels.dateTime + "</th>";
    for (int h = 0; h < 24; ++h) {
        // The button sets its hour on all seven days to the opposite of what day 0 shows, so a
        // mixed column becomes uniform.
        out += "<th><div class=\"dNav\"><table class=\"dNav\" border=\"0\" cellpadding=\"1\" cellspacing=\"1\"><tr "
               "align=\"center\"><td><button" + disabled + " onClick=\"var f = this.form; var val = !" + box(0, h) +
               ".checked;";
        for (int d = 0; d < 7; ++d)
            out += box(d, h) + ".checked = val;";
        // With twelve, hours 0 and 12 show 12 and hour 13 shows 1; otherwise hour 0 shows 1 and
        // hour 23 shows 24.
        const int label = twelve ? (h % 12 == 0 ? 12 : h % 12) : h + 1;
        // A button submits its form by default; returning false prevents that.
        out += "return false;\" name=\"hour" + std::to_string(h) + "\">" + std::to_string(label) +
               "</button></td></tr></table></div></th>\n";
    }
    out += "</tr>\n";
    for (int d = 0; d < 7; ++d) {
        out += std::string("<tr class=\"") + (d % 2 == 0 ? "even" : "odd") +
               "\"><th><div class=\"sNav\"><table class=\"sNav\" border=\"0\" cellpadding=\"0\" cellspacing=\"1\"><tr "
               "align=\"center\"><td><button" + disabled + " onclick=\"var f = this.form; var val = !" + box(d, 0) +
               ".checked; ";
        for (int h = 0; h < 24; ++h)
            out += box(d, h) + ".checked = val; ";
        out += "return false;\" name=\"day" + std::to_string(d) + "\">" + labels.days[d] +
               "</button></td></tr></table></div></th>";
        // A day word of 0x300 ticks hours 8 and 9.
        for (int h = 0; h < 24; ++h)
            out += "<td align=\"center\"><input name=\"row" + std::to_string(d) + "_" + std::to_string(h) +
                   "\" type=\"checkbox\"" + ((days[d] >> h) & 1u ? " checked=\"checked\"" : "") + disabled + "></td>";
        out += "</tr>\n";
    }
    out += "</table></td></tr>\n";
    return out;
}

void scheduleFromForm(std::uint32_t (&days)[7], const std::function<std::string(const std::string&)>& posted)
{
    for (int d = 0; d < 7; ++d) {
        // Browsers do not post unticked boxes, so the word starts empty and only ticked hours add
        // bits; bits 24 to 31 stay 0.
        days[d] = 0;
        for (int h = 0; h < 24; ++h)
            if (isTicked(posted("row" + std::to_string(d) + "_" + std::to_string(h))))
                days[d] |= 1u << h;
    }
}
