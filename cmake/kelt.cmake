# Shared build settings and the two helpers every folder uses.

add_library(kelt_warnings INTERFACE)
target_compile_options(kelt_warnings INTERFACE -Wall -Wextra -Wpedantic)
target_compile_definitions(kelt_warnings INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

if(KELT_SANITIZE)
    target_compile_options(kelt_warnings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=undefined)
    target_link_options(kelt_warnings INTERFACE -fsanitize=address,undefined)
    # Coroutine stacks: ucontext fibers announce each switch to AddressSanitizer (the default fcontext
    # switch does not). Every target must agree on the fiber type, so the defines go on all of them.
    target_compile_definitions(kelt_warnings INTERFACE BOOST_USE_UCONTEXT BOOST_USE_ASAN)
endif()

# Drivers link libFuzzer's main themselves (-fsanitize=fuzzer); the libraries only get its coverage hooks.
# clang 14 cannot emit the function-type check into coroutine frames, so that one check is left out.
if(KELT_FUZZ)
    target_compile_options(kelt_warnings INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                                                   -fno-sanitize-recover=undefined -fno-sanitize=function
                                                   -include ${CMAKE_SOURCE_DIR}/tests/fuzz/source_location.hpp)
    target_link_options(kelt_warnings INTERFACE -fsanitize=address,undefined)
    # As in the sanitizer build: fibers that announce their switches to AddressSanitizer.
    target_compile_definitions(kelt_warnings INTERFACE BOOST_USE_UCONTEXT BOOST_USE_ASAN)
endif()

# kelt_library(NAME <target> SOURCES <files...> DEPS <targets...>)
# One static library per folder; its headers are included as "folder/path/header.hpp" from the source root.
function(kelt_library)
    cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
    add_library(${ARG_NAME} STATIC ${ARG_SOURCES})
    target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${ARG_NAME} PUBLIC kelt_warnings ${ARG_DEPS})
endfunction()

# kelt_test(NAME <target> SOURCES <files...> DEPS <targets...> LABELS <unit|db|e2e>)
# One executable per area; CTest runs it as one test so the suite stays cheap to start.
function(kelt_test)
    cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
    add_executable(${ARG_NAME} ${ARG_SOURCES})
    target_link_libraries(${ARG_NAME} PRIVATE kelt_warnings ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
    add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME} --gtest_color=no)
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600
                         WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
