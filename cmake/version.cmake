# The provider's version, VALTORRA_VERSION (a cache variable, which the scripts read from
# CMakeCache.txt):
#   - the latest tag vX.Y.Z (or vX.Y.Z-pre) of the checkout, as `git describe` finds it;
#   - without such a tag (a clone made without tags, a source tarball without .git), the version
#     being prepared: the first `## X.Y.Z` heading of CHANGELOG.md;
#   - -DVALTORRA_VERSION=X.Y.Z sets one by hand, kept until set again; an empty one goes back
#     to the two above.
# Configuring again after a new tag, or a checkout of another branch, takes the new version;
# the build re-runs CMake by itself for both.

function(valtorra_changelog_version out)
  set(changelog "${CMAKE_SOURCE_DIR}/CHANGELOG.md")
  if(EXISTS "${changelog}")
    file(STRINGS "${changelog}" headings REGEX "^## [0-9]+\\.[0-9]+\\.[0-9]+")
    list(GET headings 0 first)
    if(first MATCHES "^## ([0-9]+\\.[0-9]+\\.[0-9]+[^ ]*)")
      set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endif()
  message(FATAL_ERROR "No version: no tag vX.Y.Z in the checkout, and no `## X.Y.Z` heading in ${changelog}")
endfunction()

function(valtorra_tag_version out)
  set(${out} "" PARENT_SCOPE)
  # Only the project's own repository: a tarball unpacked inside another checkout has no .git.
  find_package(Git QUIET)
  if(NOT GIT_FOUND OR NOT EXISTS "${CMAKE_SOURCE_DIR}/.git")
    return()
  endif()
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --match "v[0-9]*.[0-9]*.[0-9]*" --abbrev=0
                  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" RESULT_VARIABLE failed
                  OUTPUT_VARIABLE tag ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  # Whatever the tags, the configuration runs again when they or the checked-out branch change.
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --absolute-git-dir --git-common-dir
                  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE dirs ERROR_QUIET
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" dirs "${dirs}")
  list(LENGTH dirs n)
  if(n EQUAL 2)
    list(GET dirs 0 git_dir)
    list(GET dirs 1 common_dir)
    get_filename_component(common_dir "${common_dir}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
    foreach(watched "${git_dir}/HEAD" "${common_dir}/refs/tags" "${common_dir}/packed-refs")
      if(EXISTS "${watched}")
        set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${watched}")
      endif()
    endforeach()
  endif()
  if(failed OR tag STREQUAL "")
    return()
  endif()
  if(NOT tag MATCHES "^v([0-9]+\\.[0-9]+\\.[0-9]+(-[0-9A-Za-z.-]+)?)$")
    message(WARNING "Tag ${tag} is not of the form vX.Y.Z: the version comes from CHANGELOG.md")
    return()
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# A build directory configured when the version was a fixed default holds that default, not a
# version set by hand: it is derived too.
get_property(help CACHE VALTORRA_VERSION PROPERTY HELPSTRING)
if(help STREQUAL "Provider version reported to Terraform and in the User-Agent")
  unset(VALTORRA_VERSION CACHE)
endif()
set(VALTORRA_VERSION "" CACHE STRING
    "Provider version reported to the hosts and in the User-Agent; empty: from the tags or CHANGELOG.md")
# A version set by hand differs from the one derived last time; anything else is derived again.
if(VALTORRA_VERSION STREQUAL "" OR VALTORRA_VERSION STREQUAL "$CACHE{VALTORRA_VERSION_DERIVED}")
  valtorra_tag_version(derived)
  set(source "tag v${derived}")
  if(derived STREQUAL "")
    valtorra_changelog_version(derived)
    set(source "no tag vX.Y.Z in the checkout: CHANGELOG.md")
  endif()
  set(VALTORRA_VERSION "${derived}" CACHE STRING
      "Provider version reported to the hosts and in the User-Agent; empty: from the tags or CHANGELOG.md" FORCE)
  set(VALTORRA_VERSION_DERIVED "${derived}" CACHE INTERNAL "The version cmake/version.cmake derived last")
  message(STATUS "Provider version ${VALTORRA_VERSION} (${source})")
else()
  message(STATUS "Provider version ${VALTORRA_VERSION} (set by hand)")
endif()
