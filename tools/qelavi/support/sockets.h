// What the tool changes on a socket that its HTTP library opened.
#ifndef QELAVI_SUPPORT_SOCKETS_H_
#define QELAVI_SUPPORT_SOCKETS_H_

namespace qelavi::os {

// Lets a listening socket hold this many connections not yet accepted (a
// second listen() on a listening socket changes only that).
bool SetListenBacklog(int fd, int backlog);

}  // namespace qelavi::os

#endif  // QELAVI_SUPPORT_SOCKETS_H_
