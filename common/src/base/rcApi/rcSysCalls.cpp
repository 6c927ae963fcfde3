/*
 * Runs the two calls open to a connection without a login: ping does nothing, while login parses
 * the client's record, stores it on the current client and asks the context to accept it.
 */
#include "rcApi/rcSysCalls.h"

#include <cstring>

#include "osal/CoAssert.h"
#include "osal/CoException.h"
#include "rcApi/rcConnectionInfo.h"
#include "rcApi/rcServerContext.h"

namespace Vennic {

const char* const rcSysCalls::CALL_LOGIN = "_login";
const char* const rcSysCalls::CALL_PING = "_ping";

const rcParam::Decl rcSysLoginParams[2] = {{&rcParamString::TYPE, "attrStr"}, {nullptr, nullptr}};

bool rcSysCalls::isAllowedBeforeLogin(const char* method)
{
    return method != nullptr && (std::strcmp(method, CALL_LOGIN) == 0 || std::strcmp(method, CALL_PING) == 0);
}

bool rcSysPing(void*, const rcMethod&, const rcParam::Array&, rcParam&)
{
    return true;
}

bool _sys_login(void*, const rcMethod& method, const rcParam::Array& params, rcParam&)
{
    // One string parameter: the argument text exactly as the client wrote it.
    std::string text = params.size() > 0 ? params[0].toStr() : std::string();
    rcConnectionInfo received(text.c_str(), nullptr);
    if (!received.isValid()) CO_RAISE("Authentication failed for client's login information", nullptr);

    rcServerContext* context = method.getOwner();
    CO_ASSERT(context != nullptr && "owner");
    context->setClientConnectionInfo(received);
    // Read back after storing, so that onLogin judges the client's own record, with its serial and
    // peer address, rather than the received one.
    rcConnectionInfo* stored = context->getCurrentConnectionInfo();
    CO_ASSERT(stored != nullptr && "fullConnInfo");
    if (!context->onLogin(*stored)) {
        // The record was stored before onLogin ran, so a refusal must invalidate it here.
        stored->invalidate();
        CO_RAISE("Authentication failed", nullptr);
    }
    return true;
}

}  // namespace Vennic
