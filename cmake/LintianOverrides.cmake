# cmake -DIN=OVERRIDES -DBINARY=FILE -DOUT=FILE -P LintianOverrides.cmake
#
# Writes OUT from the lintian overrides IN for the program BINARY. Lintian's spelling check reads every string
# of a binary, its code included, so what it finds depends on how the program was compiled; and an override
# that matches nothing while its tag fires for something else is a warning of its own ("mismatched-override").
# A "spelling-error-in-binary WORD ..." line therefore stays only when BINARY holds WORD as a word, together
# with the comment lines right above it; every other line stays as it is.
foreach(var IN ITEMS IN BINARY OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "LintianOverrides.cmake: ${var} is not set")
  endif()
endforeach()

file(STRINGS "${IN}" lines)
set(out "")
set(comments "")
foreach(line IN LISTS lines)
  if(line MATCHES "^#")
    string(APPEND comments "${line}\n")
    continue()
  endif()
  if(line MATCHES "spelling-error-in-binary ([A-Za-z]+) ")
    file(STRINGS "${BINARY}" found LIMIT_COUNT 1 REGEX "(^|[^A-Za-z])${CMAKE_MATCH_1}([^A-Za-z]|$)")
    if(NOT found)
      set(comments "")
      continue()
    endif()
  endif()
  string(APPEND out "${comments}${line}\n")
  set(comments "")
endforeach()
file(WRITE "${OUT}" "${out}")
