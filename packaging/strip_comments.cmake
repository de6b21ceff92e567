# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# Run by cpack on the staged files before it packs them: removes the .comment and .note sections
# from the executables, as Debian's packaging tools do (the compiler's version is no use there).
file(GLOB executables "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
if(NOT executables)
  message(FATAL_ERROR "strip_comments: no executables in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin")
endif()
foreach(executable ${executables})
  execute_process(
    COMMAND objcopy --remove-section=.comment --remove-section=.note ${executable}
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
