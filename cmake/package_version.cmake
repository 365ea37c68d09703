# kelt_package_version(<out> <version>): the Debian version of a build version, which is what
# `git describe --tags --always --dirty` printed (scripts/package.sh), or a fixed value outside a checkout.
#   v1.2.3 -> 1.2.3        v1.2.3-4-gabc1234 -> 1.2.3+4.gabc1234      v1.2.3-rc1 -> 1.2.3~rc1
#   abc1234 (no tag) -> 0.0.0+gabc1234      a "-dirty" suffix -> +dirty, or .dirty after a +
#   a tag that starts with no digit, release -> 0.0.0+release          "" (left open) -> 0.0.0
# dpkg needs a leading digit, and no hyphen: in a Debian version the last one starts the revision. A
# hyphen inside a tag is a pre-release, which sorts before the release, as ~ does.
# As a script it prints the result: cmake -DKELT_VERSION=v1.2.3 -P cmake/package_version.cmake
function(kelt_package_version out version)
    set(dirty FALSE)
    if(version MATCHES "^(.*)-dirty$")
        set(dirty TRUE)
        set(version "${CMAKE_MATCH_1}")
    endif()
    # What follows the + of the result, joined with dots.
    set(local "")
    string(LENGTH "${version}" length)
    if(version MATCHES "^[0-9a-f]+$" AND length GREATER_EQUAL 7)
        set(upstream 0.0.0)
        list(APPEND local "g${version}")
    else()
        if(version MATCHES "^(.+)-([0-9]+)-g([0-9a-f]+)$")
            set(version "${CMAKE_MATCH_1}")
            list(APPEND local "${CMAKE_MATCH_2}" "g${CMAKE_MATCH_3}")
        endif()
        string(REGEX REPLACE "^v([0-9])" "\\1" version "${version}")
        string(REGEX REPLACE "[^A-Za-z0-9.+~]" "~" version "${version}")
        if(version MATCHES "^[0-9]")
            set(upstream "${version}")
        else()
            set(upstream 0.0.0)
            string(REPLACE "~" "." version "${version}")
            if(NOT version STREQUAL "")
                list(PREPEND local "${version}")
            endif()
        endif()
    endif()
    if(dirty)
        list(APPEND local dirty)
    endif()
    list(JOIN local . local)
    if(local STREQUAL "")
        set(${out} "${upstream}" PARENT_SCOPE)
    elseif(upstream MATCHES "[+]")
        set(${out} "${upstream}.${local}" PARENT_SCOPE)
    else()
        set(${out} "${upstream}+${local}" PARENT_SCOPE)
    endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    kelt_package_version(result "${KELT_VERSION}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${result}")
endif()
