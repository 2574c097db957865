/*
 * Changes the backlog of a listening socket, refusing a negative descriptor without a call.
 */
#include "support/sockets.h"

#include <sys/socket.h>

namespace qelavi::os {

bool SetListenBacklog(int fd, int backlog) { return fd >= 0 && ::listen(fd, backlog) == 0; }

}  // namespace qelavi::os
