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

# halvenor_identity_json(<out var> <version> <commit> <source timestamp> <published at> <publication timestamp>)
# Compact JSON with keys in ascending byte order, exactly as "--update-build-info" prints it.
function(halvenor_identity_json out version commit source_timestamp published_at publication_timestamp)
  set(_id "{\"built_at\":\"${HALVENOR_BUILT_AT}\",\"desktop_edition\":\"${HALVENOR_EDITION}\"")
  if(NOT published_at STREQUAL "")
    set(_id "${_id},\"publication_timestamp\":${publication_timestamp},\"published_at\":\"${published_at}\"")
  endif()
  set(_id "${_id},\"source_commit\":\"${commit}\",\"source_timestamp\":${source_timestamp},\"version\":\"${version}\"}")
  set(${out} "${_id}" PARENT_SCOPE)
endfunction()

# halvenor_identity_source(<out.cpp> VERSION .. COMMIT .. IDENTITY_JSON .. BASE_URL .. KEY ..
#                          [CA_FILE ..] [SYSTEMCTL ..] [SYSTEMD_RUN ..] [BASE_URL_FILE ..]
#                          [CLOCK_OFFSET_FILE ..])
# The values an executable is linked with. The shipped build links the system's programs and
# store; only the rehearsal's published test builds link others.
function(halvenor_identity_source out)
  cmake_parse_arguments(I "" "VERSION;COMMIT;IDENTITY_JSON;BASE_URL;KEY;CA_FILE;SYSTEMCTL;SYSTEMD_RUN;BASE_URL_FILE;CLOCK_OFFSET_FILE" "" ${ARGN})
  if(NOT I_SYSTEMCTL)
    set(I_SYSTEMCTL /usr/bin/systemctl)
  endif()
  if(NOT I_SYSTEMD_RUN)
    set(I_SYSTEMD_RUN /usr/bin/systemd-run)
  endif()
  set(ID_VERSION "${I_VERSION}")
  set(ID_COMMIT "${I_COMMIT}")
  set(ID_JSON "${I_IDENTITY_JSON}")
  set(ID_BASE_URL "${I_BASE_URL}")
  set(ID_KEY "${I_KEY}")
  set(ID_CA_FILE "${I_CA_FILE}")
  set(ID_SYSTEMCTL "${I_SYSTEMCTL}")
  set(ID_SYSTEMD_RUN "${I_SYSTEMD_RUN}")
  set(ID_BASE_URL_FILE "${I_BASE_URL_FILE}")
  set(ID_CLOCK_OFFSET_FILE "${I_CLOCK_OFFSET_FILE}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/build_identity.cpp.in ${out} @ONLY)
endfunction()

halvenor_identity_json(HALVENOR_BUILD_IDENTITY_JSON "${HALVENOR_VERSION}" "${HALVENOR_SOURCE_COMMIT}"
  "${HALVENOR_SOURCE_TIMESTAMP}" "${HALVENOR_PUBLISHED_AT}" "${HALVENOR_PUBLICATION_TIMESTAMP}")

set(HALVENOR_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_identity.hpp.in ${HALVENOR_GENERATED_DIR}/halvenor/build_identity.hpp @ONLY)
halvenor_identity_source(${HALVENOR_GENERATED_DIR}/build_identity.cpp
  VERSION "${HALVENOR_VERSION}" COMMIT "${HALVENOR_SOURCE_COMMIT}" IDENTITY_JSON "${HALVENOR_BUILD_IDENTITY_JSON}"
  BASE_URL "${HALVENOR_RELEASE_BASE_URL}" KEY "${HALVENOR_RELEASE_PUBLIC_KEY}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_identity.json.in ${HALVENOR_GENERATED_DIR}/build_identity.json @ONLY)
message(STATUS "Halvenor version ${HALVENOR_VERSION}")

# The page reads the same identity and deployment values from this file at its build.
set(HALVENOR_PAGE_CONSTANTS_JSON "{\"build\":${HALVENOR_BUILD_IDENTITY_JSON},\"web_console_host\":\"${HALVENOR_WEB_CONSOLE_HOST}\",\"support_address\":\"${HALVENOR_SUPPORT_ADDRESS}\",\"local_dashboard\":\"${HALVENOR_LOCAL_DASHBOARD}\",\"local_admin\":\"${HALVENOR_LOCAL_ADMIN}\",\"rights_notice\":\"${HALVENOR_RIGHTS_NOTICE}\"}")
file(WRITE ${HALVENOR_GENERATED_DIR}/page_constants.json.tmp "${HALVENOR_PAGE_CONSTANTS_JSON}\n")
configure_file(${HALVENOR_GENERATED_DIR}/page_constants.json.tmp ${HALVENOR_GENERATED_DIR}/page_constants.json COPYONLY)
