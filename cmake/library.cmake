# Install rules of the library: libvrak.so (with its soname link), libvrak.a,
# the headers vrak.h and vrak_version.h, a pkg-config file and a CMake package, both relocatable
# (they find the prefix from where they are installed).
#   pkg-config:  cc prog.c $(pkg-config --cflags --libs vrak)
#   CMake:       find_package(vrak) and target_link_libraries(prog vrak::vrak)
#                (vrak::vrak_static for the static library, also from C)
#   static, with pkg-config --static: cc prog.c $(pkg-config --static ...)
include(CMakePackageConfigHelpers)

install(TARGETS vrak_shared vrak_static EXPORT vrakTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/vrak.h ${PROJECT_BINARY_DIR}/include/vrak_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(VRAK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vrak)
install(EXPORT vrakTargets NAMESPACE vrak:: DESTINATION ${VRAK_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vrakConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/vrakConfig.cmake INSTALL_DESTINATION ${VRAK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vrakConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vrakConfig.cmake ${PROJECT_BINARY_DIR}/vrakConfigVersion.cmake
        DESTINATION ${VRAK_CMAKE_DIR})

# The .pc file lives in LIBDIR/pkgconfig; the prefix is found from there.
# Programs linked through it record the library's directory, so that they
# run without the dynamic linker's cache knowing a new prefix.
file(RELATIVE_PATH VRAK_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/vrak.pc.in ${PROJECT_BINARY_DIR}/vrak.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vrak.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
