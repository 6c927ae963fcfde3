// The server group pages: the list of the manager's groups, the edit page
// that creates, renames, deletes and fills a group, and its form.
//
// Every group change is an administrator's POST from a page of this server
// with the form token; the whole collection goes back to the manager under
// queue control, which is given back before the connection closes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "cookies.h"
#include "form_guard.h"
#include "group_fields.h"
#include "html_text.h"
#include "job_edit_fields.h"
#include "nr_client.h"
#include "nr_manager_api.h"
#include "nr_server.h"
#include "nr_srvgroup.h"
#include "server_ids.h"
#include "server_order.h"
#include "webmonitor.h"

namespace {

// Stands in the GETSERVERGROUP variable for a group that does not exist yet; the wanted name then
// travels in the field group.
constexpr const char* kNewGroup = "__NEWGROUP__";
constexpr const char* kSelected = " selected=\"selected\"";
constexpr const char* kReadOnly = " readonly=\"readonly\"";

// An absent variable and an empty one both give an empty string; code that must tell them apart
// uses postedVariable.
std::string variableOf(const RequestVariables& variables, const char* name)
{
    const auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
}

}  // namespace

std::string webmonitor::weightText(float weight)
{
    const int key = groupWeightKey(weight);
    return key != 0 ? langText(key) : groupWeightNumber(weight);
}

// Builds a one-button POST form. The pressed button itself sends the command: its name is the
// opcode's name and its value the argument. extraInputs goes into the form as markup, so the
// caller must escape any values in it.
std::string webmonitor::commandButtonForm(int opcode, const std::string& value, const std::string& extraInputs,
                                          int questionKey, int labelKey)
{
    return "<form method=\"post\" action=\"" + escapeHtml(std::string("/cgi-bin/") + encodeUrlComponent(programName_)) +
           "\" target=\"_self\" accept-charset=\"UTF-8\" class=\"cmdForm\" onsubmit=\"GP_popupConfirmMsg('" +
           langText(questionKey) + "');return document.MM_returnValue\">" + sessionInputs() + extraInputs +
           "<button type=\"submit\" name=\"" + getStrFromOpCode(opcode) + "\" value=\"" + escapeHtml(value) +
           "\" class=\"cmdLink\">" + langText(labelKey) + "</button></form>";
}

// A missing cookie or a missing field becomes an empty token, which isAllowedChange refuses.
bool webmonitor::changeRequestAllowed()
{
    const auto token = requestVariables_.find("FORMTOKEN");
    return isAllowedChange(changeRequestFromEnvironment(
        getCookie(kCookieFormToken).value_or(""), token == requestVariables_.end() ? "" : token->second));
}

// Prints the page from the new-group form to its end. Pass false when the head is already out, as
// editServerGroup does after printing a status line; a second head would land inside the page.
void webmonitor::drawServerGroupList(bool printHead)
{
    if (printHead)
        printHtmlHead(getLangKeyStr(3));
    const bool admin = isAdministrator();
    const std::string action = escapeHtml(std::string("/cgi-bin/") + encodeUrlComponent(programName_));
    if (admin) {
        // The button is named save, so this form posts the new-group marker together with save,
        // and editServerGroup then creates the group and sends it in the same request.
        print("<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\"><tr><td><form "
              "name=\"AddServerGroup\" method=\"post\" accept-charset=\"UTF-8\" action=\"" + action +
              "\"><input type=\"hidden\" name=\"GETSERVERGROUP\" value=\"" + kNewGroup +
              "\"><input type=\"hidden\" name=\"md5\" value=\"" + kGroupDigestBypass + "\">");
        printSessionInputs();
        print("<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"2\" class=\"jobFrm\"><tr><td><table "
              "width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" class=\"noLinkTitle\"><tr><td "
              "width=\"72%\">&nbsp;&nbsp;" + langText(181) +
              "</td><td width=\"28%\" align=\"right\"><div class=\"jNav\"><table border=\"0\" cellpadding=\"1\" "
              "cellspacing=\"1\" class=\"jNav\"><tr align=\"center\"><td><input type=\"submit\" value=\"" +
              langText(182) +
              "\" name=\"save\" class=\"aButton\"></td></tr></table></div></td></tr></table></td></tr><tr><td><table "
              "width=\"100%\" border=\"0\" cellpadding=\"2\" cellspacing=\"1\"><tr class=\"jobInfoTitle\"><td "
              "width=\"50%\" nowrap>" + langText(183) +
              "</td></tr><tr class=\"jobInfo\"><td nowrap><input name=\"group\" type=\"text\" class=\"tField\" "
              "id=\"newGroupName\" value=\"" + langText(188) +
              "\" size=\"50\" maxlength=\"50\"></td></tr></table></td></tr></table></form></td></tr></table>\n");
    }
    // Without a connection the collection stays empty and the page shows text 196 instead of a
    // table.
    nrCServerGroupCollection collection;
    if (client_ && client_->ManagerApi)
        client_->ManagerApi->GetServerGroups(collection);
    unsigned int count = 0;
    nrCServerGroup* groups = collection.GetServerGroups(count);
    if (count == 0) {
        print("<h2>" + langText(196) + "</h2>\n");
        nrCServerGroupCollection::ReleaseServerGroups(groups);
        printHtmlEnd();
        return;
    }
    std::qsort(groups, count, sizeof(nrCServerGroup), ServerGroupCompareFct);
    print("<div class=\"jobInfo\"><table class=\"jobInfo\" border=\"0\" cellpadding=\"1\" cellspacing=\"1\" "
          "summary=\"Server Group List\" width=\"100%\"><tbody><tr class=\"jobInfoTitle\">");
    static const struct {
        int width;
        int key;
    } kColumns[] = {{25, 201}, {15, 203}, {20, 185}, {20, 186}, {10, 187}, {10, 202}};
    for (const auto& column : kColumns)
        print("<td width=\"" + std::to_string(column.width) + "%\" align=\"center\" nowrap=\"nowrap\">" +
              langText(column.key) + "</td>");
    print("</tr>");
    const LinkContext link = linkContext();
    for (unsigned int i = 0; i < count; ++i) {
        const nrCServerGroup& group = groups[i];
        // A std::string may not be built from a null pointer, so a missing name becomes empty.
        const std::string name = group.GetGroupName() != nullptr ? group.GetGroupName() : "";
        // Two encodings are needed: the percent-encoding keeps a name such as A&B in one value,
        // and escapeHtml covers the link's own ampersands inside the attribute.
        const std::string url = escapeHtml(buildCommandUrl(link, kCmdGetServerGroup, name));
        print(std::string("<tr class=\"") + (i % 2 == 0 ? "EVEN" : "ODD") + "\"><td nowrap=\"nowrap\"><a href=\"" +
              url + "\" target=\"_self\" class=\"jobLink\">" + escapeHtml(name) + "</a></td><td>" +
              std::to_string(group.Count()) + "</td><td>" + langText(group.CanMigrate() ? 189 : 190) +
              "</td><td>" + langText(group.CanSuspendExisting() ? 191 : 192) + "</td><td>" +
              weightText(group.GetWeight()) + "</td>");
        print("<td width=\"28%\" align=\"right\"><div class=\"jNav\"><table border=\"0\" cellpadding=\"1\" "
              "cellspacing=\"1\" class=\"jNav\"><tr align=\"center\"><td><a href=\"" + url + "\">" + langText(197) +
              "</a></td>");
        // Deleting goes through the same command as editing; the extra field deleteGroup tells
        // them apart and only has to be non-empty.
        if (admin)
            print("<td>" +
                  commandButtonForm(kCmdGetServerGroup, name,
                                    "<input type=\"hidden\" name=\"deleteGroup\" value=\"Delete\">", 219, 218) +
                  "</td>");
        print("</tr></table></div></td></tr>");
    }
    print("</tbody></table></div>\n");
    nrCServerGroupCollection::ReleaseServerGroups(groups);
    printHtmlEnd();
}

// Handles opening, list moves, saving, creating and deleting of one group. It reads what the form
// sent, loads the manager's groups into a local collection, refuses a change that is not allowed,
// then works on that collection and sends it back as a whole. Moves between the two server lists
// stay in the form until a save.
void webmonitor::editServerGroup(const std::string& value)
{
    const RequestVariables& vars = requestVariables_;
    const bool admin = isAdministrator();
    // Each flag stands for a submit button or hidden field, and any non-empty value sets it.
    const bool deleteAsked = !variableOf(vars, "deleteGroup").empty();
    const bool removeAsked = !variableOf(vars, "removeServerFromGroup").empty();
    const bool addAsked = !variableOf(vars, "addServerToGroup").empty();
    const bool saveAsked = !variableOf(vars, "save").empty();
    const bool newAsked = value == kNewGroup;
    // Creating, deleting and saving reach the manager: only an
    // administrator's POST with the form token from a page of this server.
    const bool changeAsked = deleteAsked || ((saveAsked || newAsked) && !addAsked && !removeAsked);
    // A list move is no change, so an administrator needs no token for it. A deletion requested by
    // GET sets changeAsked, fails changeRequestAllowed and is refused below.
    const bool mayChange = admin && (!changeAsked || changeRequestAllowed());
    // Requires mayChange, so a refused creation keeps the marker as its name and is not looked up
    // under the name typed.
    const bool isNew = mayChange && newAsked;
    const std::string name = isNew ? variableOf(vars, "group") : value;
    nrManagerApi* api = client_ ? client_->ManagerApi : nullptr;

    nrCServerGroupCollection collection;
    if (api != nullptr)
        api->GetServerGroups(collection);
    nrCServerGroup group;
    const bool found = collection.GetServerGroup(name.c_str(), group);

    // The unsaved membership travels in two hidden fields, as server ids joined by colons.
    std::string inGroupList = variableOf(vars, "gServersInList");
    std::string availableList = variableOf(vars, "gServersAvailList");
    std::string groupServerIds;
    std::string otherServerIds;
    {
        std::vector<std::string> inGroup, others;
        // Each server goes into exactly one list. When the group was not found, all of them count
        // as available.
        for (const ServerEntry& entry : getServerEntries())
            (found && group.HasServer(entry.handle) ? inGroup : others).push_back(entry.idText);
        addListItems(groupServerIds, inGroup);
        addListItems(otherServerIds, others);
    }
    // Only when both are empty are they taken from the manager. If the user moved every server
    // into the group, the available list alone is empty and the posted lists must stand.
    if (inGroupList.empty() && availableList.empty()) {
        inGroupList = groupServerIds;
        availableList = otherServerIds;
    }

    printHtmlHead(getLangKeyStr(3));
    // The head is already printed at this point, hence the false.
    const auto endWithList = [&](const wchar_t* status) {
        if (status != nullptr)
            printStatus(status);
        drawServerGroupList(false);
    };
    if (changeAsked && !mayChange) {
        // Refused: nothing reaches the manager.
        printStatus(getLangKeyStr(222));
        if (!found) {
            drawServerGroupList(false);
            return;
        }
        // The user sees the manager's values again, not the posted ones, with a digest that
        // matches them.
        paintServerGroupForm(group, groupFormFromGroup(group), groupDigest(group, groupIdentifier(collection, group)),
                             groupServerIds, otherServerIds);
        printHtmlEnd();
        return;
    }
    const wchar_t* status = nullptr;
    // A list move and a save refused for its values paint back what the
    // user typed, with the digest of the form the user started from.
    bool typed = false;
    const auto typedValues = [&] {
        // Starts from the group's own values and replaces only the fields that were posted; with
        // variableOf a field that was not sent would read as empty and switch migrate off.
        GroupFormValues values = groupFormFromGroup(group);
        if (const std::optional<std::string> name = postedVariable("group"))
            values.name = *name;
        if (const std::optional<std::string> migrate = postedVariable("migrate"))
            values.migrate = *migrate == "1";
        if (const std::optional<std::string> suspend = postedVariable("suspend"))
            values.suspend = *suspend == "1";
        if (const std::optional<std::string> weight = postedVariable("weight"))
            values.weight = groupWeightFromRequest(*weight);
        return values;
    };
    if (found && isNew) {
        status = getLangKeyStr(213);
    } else if (found && deleteAsked) {
        // The deletion touches only the local collection until SetServerGroups sends it. Its
        // result is returned to withQueueControl, unlike in the saves below, which return true.
        endWithList(withQueueControl(
            [&] {
                collection.DeleteGroup(name.c_str());
                return api->SetServerGroups(collection);
            },
            217));
        return;
    } else if (!found && isNew) {
        if (name.empty()) {
            endWithList(getLangKeyStr(215));
            return;
        }
        // The length counts bytes, while the field's maxlength counts characters: a name of 30
        // two-byte UTF-8 letters fits the field and is refused here as 60.
        if (name.size() > 50) {
            endWithList(getLangKeyStr(65));
            return;
        }
        collection.AddServerGroup(name.c_str(), group);
    } else if (!found) {
        endWithList(getLangKeyStr(205));
        return;
    }

    if (admin && (removeAsked || addAsked)) {
        // Both select boxes post under this name, so the pressed button alone gives the direction.
        // If both buttons were sent, adding wins.
        const std::string selected = variableOf(vars, "gServersOpList");
        // The list that gains the servers comes first in the call, the list that loses them
        // second.
        if (addAsked)
            moveListItems(selected, inGroupList, availableList);
        else
            moveListItems(selected, availableList, inGroupList);
        typed = true;
    } else if (isNew && saveAsked) {
        const wchar_t* refused = withQueueControl(
            [&] {
                // The manager's answer shows in the group list drawn next.
                api->SetServerGroups(collection);
                return true;
            },
            223);
        if (refused != nullptr)
            status = refused;
    } else if (admin && saveAsked) {
        // The digest is taken before any setter runs, because the setters change what it covers.
        // If another administrator raised the weight from 1 to 2 meanwhile, the posted digest no
        // longer matches, and the form is painted afresh with the current values and their digest.
        if (!verifyGroupDigest(group, groupIdentifier(collection, group), variableOf(vars, "md5"))) {
            printStatus(getLangKeyStr(221));
            paintServerGroupForm(group, groupFormFromGroup(group),
                                 groupDigest(group, groupIdentifier(collection, group)), groupServerIds,
                                 otherServerIds);
            printHtmlEnd();
            return;
        }
        // Values out of range refuse the whole save: nothing is changed.
        const std::string newName = variableOf(vars, "group");
        const float weight = groupWeightFromRequest(variableOf(vars, "weight"));
        if (newName.size() > 50 || !groupWeightInRange(weight)) {
            printStatus(getLangKeyStr(65));
            paintServerGroupForm(group, typedValues(), variableOf(vars, "md5"), inGroupList, availableList);
            printHtmlEnd();
            return;
        }
        // An empty or already used name leaves the old name in place while the other values are
        // still saved; the status tells the user afterwards. A name equal to value is the group's
        // own and is no clash.
        if (newName.empty())
            status = getLangKeyStr(215);
        else if (newName != value && collection.HasServerGroup(newName.c_str()))
            status = getLangKeyStr(214);
        else if (newName != value)
            group.SetGroupName(newName.c_str());
        tag_GMAC handle{};
        // Removals run before additions, so a server found in both lists ends up in the group.
        // Servers in neither list are left as they are, and ids that cannot be parsed are skipped.
        for (const std::string& item : splitList(availableList))
            if (parseServerId(handle, item.c_str()) && group.HasServer(handle))
                group.DeleteServer(handle);
        for (const std::string& item : splitList(inGroupList))
            if (parseServerId(handle, item.c_str()) && !group.HasServer(handle))
                group.AddServer(handle, "");
        group.SetMigrate(variableOf(vars, "migrate") == "1");
        group.SetSuspendExisting(variableOf(vars, "suspend") == "1");
        group.SetWeight(weight);
        // The setters worked on group but collection is sent, so group must refer to the
        // collection's own entry and not to a copy.
        const wchar_t* refused = withQueueControl(
            [&] {
                // The manager's answer shows in the group list drawn next.
                api->SetServerGroups(collection);
                return true;
            },
            223);
        endWithList(refused != nullptr ? refused : status);
        return;
    }

    // Text 213 alone is shown above the form of the existing group; another status leads to the
    // list. The comparison is of pointers, so it relies on getLangKeyStr giving the same pointer
    // for the same key.
    if (status != nullptr && status != getLangKeyStr(213)) {
        endWithList(status);
        return;
    }
    if (status != nullptr)
        printStatus(status);
    const std::string digest = groupDigest(group, groupIdentifier(collection, group));
    const std::string postedDigest = variableOf(vars, "md5");
    // During list moves the digest of the first form is passed on. A fresh one would hide a change
    // made by someone else between two moves, and the save would then overwrite it.
    if (typed)
        paintServerGroupForm(group, typedValues(), postedDigest.empty() ? digest : postedDigest, inGroupList,
                             availableList);
    else
        paintServerGroupForm(group, groupFormFromGroup(group), digest, inGroupList, availableList);
    printHtmlEnd();
}

webmonitor::GroupFormValues webmonitor::groupFormFromGroup(const nrCServerGroup& group)
{
    return GroupFormValues{group.GetGroupName() != nullptr ? group.GetGroupName() : "", group.CanMigrate(),
                           group.CanSuspendExisting(), group.GetWeight()};
}

// Paints the form but does not end the page; the callers do that. group supplies the name used in
// the command, values fills the fields, and digest comes back as md5 to be checked on saving.
void webmonitor::paintServerGroupForm(const nrCServerGroup& group, const GroupFormValues& values,
                                      const std::string& digest, const std::string& inGroupList,
                                      const std::string& availableList)
{
    const bool admin = isAdministrator();
    // Only marks the fields: a save by someone who is no administrator is refused in
    // editServerGroup, whatever the form allowed.
    const std::string ro = admin ? "" : kReadOnly;
    // The command value names the group as the manager has it; the name
    // field shows what the form holds.
    const std::string name = escapeHtml(group.GetGroupName() != nullptr ? group.GetGroupName() : "");
    const std::string shownName = escapeHtml(values.name);
    // Writes the text as given, so the caller must escape it first.
    const auto hidden = [&](const char* field, const std::string& text) {
        print(std::string("<input type=\"hidden\" name=\"") + field + "\" value=\"" + text + "\">");
    };
    print("<form name=\"serverGroup\" action=\"" +
          escapeHtml(std::string("/cgi-bin/") + encodeUrlComponent(programName_)) +
          "\" method=\"post\" accept-charset=\"UTF-8\">");
    hidden("GETSERVERGROUP", name);
    hidden("md5", escapeHtml(digest));
    printSessionInputs();
    hidden("gServersInList", escapeHtml(inGroupList));
    hidden("gServersAvailList", escapeHtml(availableList));
    print("<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"2\" class=\"jobFrm\"><tr><td><table "
          "width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" class=\"noLinkTitle\"><tr><td "
          "width=\"72%\">&nbsp;&nbsp;" + name + "</td><td width=\"28%\" align=\"right\"><div class=\"jNav\">");
    if (admin)
        print("<table border=\"0\" cellpadding=\"1\" cellspacing=\"1\" class=\"jNav\"><tr align=\"center\"><td><input "
              "type=\"submit\" value=\"" + langText(206) +
              "\" name=\"save\" class=\"aButton\"></td><td><a href=\"" +
              escapeHtml(buildCommandUrl(linkContext(), kCmdGetServerGroups, "1")) + "\" target=\"_self\">" +
              langText(208) + "</a></td></tr></table>");
    print("</div></td></tr></table></td></tr>");

    const auto option = [&](const std::string& optionValue, bool selected, const std::string& text) {
        return "<option value=\"" + optionValue + "\"" + (selected ? kSelected : "") + ">" + text + "</option>";
    };
    const float weight = values.weight;
    std::string weightOptions = option("high", weight == 2.0f, langText(193)) +
                                option("normal", weight == 1.0f, langText(194)) +
                                option("low", weight == 0.1f, langText(195));
    // A weight such as 1.5 gets an option of its own. Without it no option would be selected, the
    // browser would offer the first, high, and a save would silently turn 1.5 into 2.
    if (groupWeightKey(weight) == 0)
        weightOptions += option(groupWeightNumber(weight), true, groupWeightNumber(weight));
    print("<tr><td><table width=\"100%\" border=\"0\" cellpadding=\"2\" cellspacing=\"1\"><tr "
          "class=\"jobInfoTitle\"><td width=\"40%\" nowrap>" + langText(admin ? 184 : 183) +
          "</td><td width=\"20%\" nowrap>" + langText(185) + "</td><td width=\"25%\" nowrap>" + langText(186) +
          "</td><td width=\"15%\" nowrap>" + langText(187) +
          "</td></tr><tr class=\"jobInfo\"><td nowrap><input name=\"originalGroup\" type=\"hidden\" value=\"" + name +
          "\"><input name=\"group\" type=\"text\" class=\"tField\" id=\"newGroupName\" value=\"" + shownName +
          "\" size=\"50\" maxlength=\"50\"" + ro + "></td><td nowrap><select name=\"migrate\" class=\"tField\"" + ro +
          ">" + option("1", values.migrate, langText(189)) + option("0", !values.migrate, langText(190)) +
          "</select></td><td nowrap><select name=\"suspend\" class=\"tField\"" + ro + ">" +
          option("1", values.suspend, langText(191)) + option("0", !values.suspend, langText(192)) +
          "</select></td><td nowrap><select name=\"weight\" class=\"tField\"" + ro + ">" + weightOptions +
          "</select></td></tr></table></td></tr>");

    // With no server on either side there is nothing to move, and the section is left out.
    if (!availableList.empty() || !inGroupList.empty()) {
        print("<tr><td><table width=\"100%\" border=\"0\" cellpadding=\"2\" cellspacing=\"1\"><tr align=\"center\" "
              "class=\"jobInfoTitle\"><td width=\"50%\" nowrap>" + langText(212) + "</td><td width=\"50%\" nowrap>" +
              langText(211) + "</td></tr><tr align=\"center\" class=\"jobInfo\">");
        // The button under each column moves servers out of it: those picked in the available list
        // are added to the group, those picked in the group's list are removed.
        const struct {
            const std::string* list;
            const char* id;
            const char* button;
            int label;
        } columns[] = {{&availableList, "addList", "addServerToGroup", 210},
                       {&inGroupList, "removeList", "removeServerFromGroup", 209}};
        nrManagerApi* api = client_ ? client_->ManagerApi : nullptr;
        for (const auto& column : columns) {
            print(std::string("<td nowrap><table border=\"0\" cellspacing=\"1\" cellpadding=\"2\"><tr><td><select "
                              "name=\"gServersOpList\" size=\"7\" multiple class=\"tField\" id=\"") +
                  column.id + "\"" + ro + ">");
            for (const std::string& item : splitList(*column.list)) {
                tag_GMAC handle{};
                if (!parseServerId(handle, item.c_str()))
                    continue;
                nrCServer record(nullptr);
                // The name is asked from the manager for each server. If that fails, the entry is
                // built without one and still listed, so the server can still be moved.
                const bool delivered = api != nullptr && api->GetServer(handle, record);
                const ServerEntry entry(handle, delivered ? record.Name() : nullptr);
                print("<option value=\"" + escapeHtml(entry.idText) + "\">" + escapeHtml(entry.name) + "</option>");
            }
            print("</select></td></tr>");
            if (admin)
                print(std::string("<tr><td align=\"center\"><div class=\"bNav\"><table class=\"bNav\" border=\"0\" "
                                  "cellpadding=\"1\" cellspacing=\"1\"><tr><td><input name=\"") +
                      column.button + "\" type=\"submit\" id=\"" + column.button + "\" value=\"" +
                      langText(column.label) + "\"></td></tr></table></div></td></tr>");
            print("</table></td>");
        }
        print("</tr></table></td></tr>\n");
    }
    print("</table></form>");
}
