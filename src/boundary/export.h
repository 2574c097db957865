// Symbol visibility of the library: everything is hidden but what a host
// calls.
#ifndef QEL_BOUNDARY_EXPORT_H_
#define QEL_BOUNDARY_EXPORT_H_

#define QEL_API __attribute__((visibility("default")))

#endif  // QEL_BOUNDARY_EXPORT_H_
