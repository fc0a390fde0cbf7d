# SPDX-License-Identifier: GPL-3.0-or-later
# Compresses one installed document as Debian wants it: gzip -9n, with no file name or time
# stamp inside, so that two builds give the same bytes.
#   cmake -DINPUT=in -DOUTPUT=out.gz [-DVERSION=x.y.z] -DGZIP=/bin/gzip -P compress.cmake
# With VERSION, INPUT is a manual page whose title line (.TH, after any comment lines) names
# "quarneld x.y.z"; that version is replaced by VERSION first, so the page always names the
# version being built.
foreach(var INPUT OUTPUT GZIP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "compress.cmake: ${var} is not set")
  endif()
endforeach()

set(source "${INPUT}")
if(DEFINED VERSION)
  file(READ "${INPUT}" page)
  set(title_line "^((\\.\\\\\"[^\n]*\n)*\\.TH [^\n]*\"quarneld )[^\"\n]*\"")
  if(NOT page MATCHES "${title_line}")
    message(FATAL_ERROR "${INPUT}: the first line after the comments is not a .TH line naming \"quarneld VERSION\"")
  endif()
  string(REGEX REPLACE "${title_line}" "\\1${VERSION}\"" page "${page}")
  set(source "${OUTPUT}.in")
  file(WRITE "${source}" "${page}")
endif()

execute_process(COMMAND "${GZIP}" -9n -c "${source}" OUTPUT_FILE "${OUTPUT}"
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}")
  message(FATAL_ERROR "${GZIP} -9n ${source}: ${status}")
endif()
