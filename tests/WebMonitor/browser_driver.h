// Headless Chromium driven through chromium-driver's WebDriver interface on
// a loopback port: load a page, click an element, read, accept or dismiss a
// script dialog, take a screenshot. Requests go through curl.
//
// Thread contract: one test thread owns the object; the destructor ends the
// browser session and stops the driver it started.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "test_support.h"

namespace qvweb {

class BrowserDriver {
public:
    BrowserDriver();
    ~BrowserDriver();
    BrowserDriver(const BrowserDriver&) = delete;
    BrowserDriver& operator=(const BrowserDriver&) = delete;

    // Starts the driver and a browser session; false with the reason in
    // error().
    bool Start();
    const std::string& error() const { return error_; }

    bool Open(const std::string& url);
    // Sizes the browser's window (in headless mode its viewport) to
    // width x height CSS pixels.
    bool SetWindowSize(int width, int height);
    // Clicks the first element the CSS selector finds.
    bool Click(const std::string& selector);
    // Types the text into the first element the CSS selector finds, in place
    // of what it held.
    bool Type(const std::string& selector, const std::string& text);
    // Works inside the frame the CSS selector finds (in the current one);
    // TopFrame goes back to the page itself.
    bool EnterFrame(const std::string& selector);
    bool TopFrame();
    // The text of the open dialog; nothing when none is open.
    std::optional<std::string> DialogText();
    bool AcceptDialog();
    bool DismissDialog();
    // The current page's source as the browser holds it.
    std::string PageSource();
    // A PNG of the window, written to `png`.
    bool Screenshot(const std::string& png);
    // Runs `script` (a function body) in the current frame; the text it
    // returns, or nothing when it failed or returned no text.
    std::optional<std::string> Execute(const std::string& script);
    // The browser's console messages of level SEVERE (script errors, failed
    // loads) since the last call, one a line.
    std::string ConsoleErrors();

    static bool Available();

private:
    // The WebDriver id of the first element the selector finds.
    std::optional<std::string> Find(const std::string& selector);
    // A WebDriver request: its JSON answer, or nothing when curl failed.
    std::optional<std::string> Call(const std::string& method, const std::string& path,
                                    const std::string& body = "");

    qvtest::ScratchDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string session_;
    std::string error_;
};

}  // namespace qvweb
