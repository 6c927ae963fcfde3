/*
 * Accepts at most one connection per call of handleInput and passes it on as a new object; the
 * result of handleConnection then decides whether the loop keeps the handler.
 */
#include "tcp/CoIoMsgQServerHandler.h"

#include <fcntl.h>
#include <unistd.h>

#include "tcp/CoIoWait.h"

namespace Vennic {

CoIoMsgQServerHandler::CoIoMsgQServerHandler(CoIoMsgQServerDescriptor* listener)
    : CoIoHandler(MASK_INPUT | MASK_EXCEPT),
      listener_(listener),
      spare_(coOpenSpare())
{
}

CoIoMsgQServerHandler::~CoIoMsgQServerHandler()
{
    coCloseFd(spare_);
}

bool CoIoMsgQServerHandler::handleInput()
{
    bool keep;
    int fd = coAcceptConnection(listener_->getDescriptor(), spare_, keep);
    if (fd < 0) return keep;
    return handleConnection(new CoIoMsgQDescriptor(fd));
}

}  // namespace Vennic
