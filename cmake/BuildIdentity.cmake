# The build identity (version, source commit and times, edition, publication) is taken
# from the source commit at configure time and written to one generated header that the
# console, the page build and the stand-in sensor all read, so the three always agree.
find_package(Git QUIET)
set(_commit "")
set(_commit_time "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _commit
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc1)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _commit_time
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc2)
endif()
if(NOT _commit MATCHES "^[0-9a-f]+$")
  set(_commit "0000000000000000000000000000000000000000")
endif()
if(NOT _commit_time MATCHES "^[0-9]+$")
  string(TIMESTAMP _commit_time "%s" UTC)
endif()
string(SUBSTRING "${_commit}" 0 7 _short)
execute_process(COMMAND date -u -d "@${_commit_time}" +%Y.%m.%d OUTPUT_VARIABLE _day OUTPUT_STRIP_TRAILING_WHITESPACE)
# The build time follows the source, not the clock, so configuring an unchanged tree again
# writes the same identity and rebuilds nothing: SOURCE_DATE_EPOCH when the packager sets it,
# else the commit time.
set(_built_epoch "${_commit_time}")
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(_built_epoch "$ENV{SOURCE_DATE_EPOCH}")
endif()
execute_process(COMMAND date -u -d "@${_built_epoch}" +%Y-%m-%dT%H:%M:%S+00:00 OUTPUT_VARIABLE _built_at OUTPUT_STRIP_TRAILING_WHITESPACE)

set(HALVENOR_VERSION "${_day}+${_short}")
set(HALVENOR_SOURCE_COMMIT "${_commit}")
set(HALVENOR_SOURCE_TIMESTAMP "${_commit_time}")
set(HALVENOR_BUILT_AT "${_built_at}")

# Compact JSON with keys in ascending byte order, exactly as "--update-build-info" prints it.
set(_id "{\"built_at\":\"${HALVENOR_BUILT_AT}\",\"desktop_edition\":\"${HALVENOR_EDITION}\"")
if(NOT HALVENOR_PUBLISHED_AT STREQUAL "")
  set(_id "${_id},\"publication_timestamp\":${HALVENOR_PUBLICATION_TIMESTAMP},\"published_at\":\"${HALVENOR_PUBLISHED_AT}\"")
endif()
set(_id "${_id},\"source_commit\":\"${HALVENOR_SOURCE_COMMIT}\",\"source_timestamp\":${HALVENOR_SOURCE_TIMESTAMP},\"version\":\"${HALVENOR_VERSION}\"}")
set(HALVENOR_BUILD_IDENTITY_JSON "${_id}")

set(HALVENOR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_identity.hpp.in ${HALVENOR_GENERATED_DIR}/halvenor/build_identity.hpp @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_identity.json.in ${HALVENOR_GENERATED_DIR}/build_identity.json @ONLY)
message(STATUS "Halvenor version ${HALVENOR_VERSION}")

# The page reads the same identity and deployment values from this file at its build.
set(HALVENOR_PAGE_CONSTANTS_JSON "{\"build\":${HALVENOR_BUILD_IDENTITY_JSON},\"web_console_host\":\"${HALVENOR_WEB_CONSOLE_HOST}\",\"support_address\":\"${HALVENOR_SUPPORT_ADDRESS}\",\"local_dashboard\":\"${HALVENOR_LOCAL_DASHBOARD}\",\"local_admin\":\"${HALVENOR_LOCAL_ADMIN}\",\"rights_notice\":\"${HALVENOR_RIGHTS_NOTICE}\"}")
file(WRITE ${HALVENOR_GENERATED_DIR}/page_constants.json.tmp "${HALVENOR_PAGE_CONSTANTS_JSON}\n")
configure_file(${HALVENOR_GENERATED_DIR}/page_constants.json.tmp ${HALVENOR_GENERATED_DIR}/page_constants.json COPYONLY)
