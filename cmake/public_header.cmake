# Writes the one public header a host includes, <QelEditAVIDllV2/QelEditAVIDllV2.h>,
# from the library's own public headers, so that it needs nothing but itself
# and the C++ standard library. Run as a script:
#   cmake -DSRC=<src dir> -DOUT=<header> -DHEADERS="a.h;b.h" -P public_header.cmake
set(text "// QelEditAVIDllV2: multi-camera AVI recording, live playback of a recording
// while it is written, and WAV recording. The one header a host includes:
//
//   #include <QelEditAVIDllV2/QelEditAVIDllV2.h>
//
// It declares the platform types the interfaces use, the four interfaces
// (CQelEditAVI2, CQelEditAVI2Ex, CQelReadAVI, CQelEditWave), the six
// factory functions and the older class CQelEditAVI, and needs nothing but
// the C++ standard library. Link with -lQelEditAVIDllV2.
//
// Generated from the library's headers when it is built; do not edit.
#ifndef QELEDITAVIDLLV2_QELEDITAVIDLLV2_H_
#define QELEDITAVIDLLV2_QELEDITAVIDLLV2_H_
")
foreach(h ${HEADERS})
  file(READ ${SRC}/${h} body)
  # The parts are joined here; their includes of one another go.
  string(REGEX REPLACE "#include \"[^\"]*\"\n" "" body "${body}")
  string(APPEND text "\n// ---- ${h} ----\n${body}")
endforeach()
string(APPEND text "\n#endif  // QELEDITAVIDLLV2_QELEDITAVIDLLV2_H_\n")
# Rewritten only when it changes, so hosts are not rebuilt for nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT} "${text}")
endif()
