# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# Writes CHANGELOG.md in the format of Debian's changelogs, one entry a release, newest first:
#
#   cmake -DCHANGELOG=CHANGELOG.md -DOUTPUT=changelog -DPACKAGE=NAME "-DMAINTAINER=NAME <ADDRESS>"
#         -P debian_changelog.cmake
#
# A release is a heading "## VERSION (YYYY-MM-DD)"; its items ("- " and their indented lines)
# and its plain paragraphs become the entry's items, wrapped at 76 columns; backquotes go.
cmake_minimum_required(VERSION 3.25)

# Semicolons would split CMake's lists: a control character of one column stands for them.
string(ASCII 31 semicolon)
file(READ ${CHANGELOG} lines)
string(REPLACE ";" "${semicolon}" lines "${lines}")
string(REPLACE "\n" ";" lines "${lines}")
set(text "")
set(entry "")   # the items of the release being read
set(item "")    # the item being read
set(trailer "")

# Appends the item being read to the entry, wrapped: "  * " before its first line, four spaces
# before the others.
macro(end_item)
  if(NOT item STREQUAL "")
    string(REPLACE "`" "" item "${item}")
    string(REGEX REPLACE " +" ";" words "${item}")
    set(wrapped "  *")
    set(fresh TRUE)  # nothing on the line yet but its indent
    foreach(word IN LISTS words)
      string(LENGTH "${wrapped} ${word}" width)
      if(width GREATER 76 AND NOT fresh)
        string(APPEND entry "${wrapped}\n")
        set(wrapped "   ")
      endif()
      string(APPEND wrapped " ${word}")
      set(fresh FALSE)
    endforeach()
    string(APPEND entry "${wrapped}\n")
    set(item "")
  endif()
endmacro()

macro(end_release)
  end_item()
  if(NOT trailer STREQUAL "")
    string(APPEND text "${entry}\n${trailer}")
  endif()
  set(entry "")
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) \\(([0-9]+-[0-9]+-[0-9]+)\\)$")
    set(version ${CMAKE_MATCH_1})
    set(day ${CMAKE_MATCH_2})
    end_release()
    execute_process(COMMAND date -u -R -d "${day} 00:00:00"
                    OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    if(NOT text STREQUAL "")
      string(APPEND text "\n")
    endif()
    string(APPEND text "${PACKAGE} (${version}) unstable; urgency=medium\n\n")
    set(trailer " -- ${MAINTAINER}  ${date}\n")
  elseif(trailer STREQUAL "")
    # The file's own heading and introduction, before the first release.
  elseif(line MATCHES "^- (.*)")
    set(first "${CMAKE_MATCH_1}")
    end_item()
    set(item "${first}")
  elseif(line MATCHES "^ +(.*)" AND NOT item STREQUAL "")
    string(APPEND item " ${CMAKE_MATCH_1}")
  elseif(line STREQUAL "")
    end_item()
  elseif(item STREQUAL "")
    set(item "${line}")
  else()
    string(APPEND item " ${line}")
  endif()
endforeach()
end_release()
if(text STREQUAL "")
  message(FATAL_ERROR "${CHANGELOG}: no release (## VERSION (YYYY-MM-DD))")
endif()
string(REPLACE "${semicolon}" ";" text "${text}")
file(WRITE ${OUTPUT} "${text}")
