#!/usr/bin/env bash
# Uses the source tree inside another project's build, as FetchContent and
# add_subdirectory do: a C-only project takes vrak in both ways, with no
# build type of its own, and links vrak::vrak_static (FetchContent) or
# vrak::vrak (add_subdirectory). The vrak build must leave the build type
# alone, build neither its tests nor the command, and find its files from
# its own directory; the programs linked must run.
# Arguments: the cmake program and the source directory.
set -euo pipefail
cmake=$1
src=$2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v cc >/dev/null || { echo "no C compiler: skipped"; exit 77; }

for way in fetchcontent subdirectory; do
    mkdir "$tmp/$way"
    if [ $way = fetchcontent ]; then
        take='include(FetchContent)
FetchContent_Declare(vrak SOURCE_DIR "${VRAK_SOURCE}")
FetchContent_MakeAvailable(vrak)'
        library=vrak::vrak_static
    else
        take='add_subdirectory("${VRAK_SOURCE}" vrak)'
        library=vrak::vrak
    fi
    cat >"$tmp/$way/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(user LANGUAGES C)
$take
if(CMAKE_BUILD_TYPE)
  message(FATAL_ERROR "the build type was set to \${CMAKE_BUILD_TYPE}")
endif()
foreach(target vrak unit_tests e2e_tests)
  if(TARGET \${target})
    message(FATAL_ERROR "\${target} is built in a subproject")
  endif()
endforeach()
add_executable(user_stream "\${VRAK_SOURCE}/examples/vrak_stream.c")
target_link_libraries(user_stream PRIVATE $library)
CMAKE
    "$cmake" -S "$tmp/$way" -B "$tmp/$way/build" -G Ninja -DVRAK_SOURCE="$src" \
        >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log" >&2; fail "configure ($way)"; }
    "$cmake" --build "$tmp/$way/build" -j 4 --target user_stream >"$tmp/build.log" 2>&1 ||
        { tail -40 "$tmp/build.log" >&2; fail "build ($way)"; }
    prog=$tmp/$way/build/user_stream
    "$prog" 9 <"$src/docs/vrak.1" >"$tmp/page.vk" || fail "$way: compress"
    "$prog" -d <"$tmp/page.vk" | cmp - "$src/docs/vrak.1" || fail "$way: round trip"
    # The header generated in the build, not in the source tree.
    [ -f "$tmp/$way/build/vrak/include/vrak_version.h" ] ||
        [ -f "$tmp/$way/build/_deps/vrak-build/include/vrak_version.h" ] ||
        fail "$way: vrak_version.h not in the subproject's build directory"
done
[ ! -e "$src/include/vrak_version.h" ] || fail "vrak_version.h written into the source tree"
echo "subproject test passed"
