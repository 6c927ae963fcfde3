// The built-in methods of every remote-call server context: "_login",
// which takes the client's login record, and "_ping", which does nothing.
// They are the only methods a connection may call before its login.
//
// Thread contract: the handlers run on their context's loop thread.
#pragma once

#include "rcApi/rcMethod.h"

namespace Vennic {

struct rcSysCalls {
    static const char* const CALL_LOGIN;  // "_login"
    static const char* const CALL_PING;   // "_ping"

    // True for the methods that may run before a successful login.
    static bool isAllowedBeforeLogin(const char* method);
};

// "_ping": returns true, so a synchronous ping is answered "ok" and empty.
bool rcSysPing(void* object, const rcMethod& method, const rcParam::Array& params, rcParam& result);

// "_login": parses the record, refuses a bad checksum ("Authentication
// failed for client's login information"), stores it as the current
// client's identity and asks the context's onLogin ("Authentication
// failed" when it says no).
bool _sys_login(void* object, const rcMethod& method, const rcParam::Array& params, rcParam& result);

// The parameter list of "_login": one string named "attrStr".
extern const rcParam::Decl rcSysLoginParams[2];

}  // namespace Vennic
