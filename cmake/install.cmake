# Install rules: the vrak binary, the names unvrak and vkcat as symbolic links
# to it, the manual page in section 1 (with the same two names linked to it),
# and the shell completions: for bash under each of the three names (the
# bash-completion package loads completions/NAME when NAME is first completed),
# for zsh once, for all three. The prefix may be changed at install time (cmake --install --prefix)
# and DESTDIR is honoured. Also a small CPack configuration (xz tarballs).
include(GNUInstallDirs)

install(TARGETS vrak RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/vrak.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
set(VRAK_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
set(VRAK_ZSH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
install(FILES ${PROJECT_SOURCE_DIR}/completions/vrak.bash DESTINATION ${VRAK_BASH_COMPLETION_DIR}
        RENAME vrak)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_vrak DESTINATION ${VRAK_ZSH_COMPLETION_DIR})

# At install time, makes NAME in DIR (relative to the install prefix unless
# absolute) a symbolic link to TARGET in the same directory. The link is
# relative, so the tree stays valid when moved out of DESTDIR or packaged.
function(vrak_install_symlink dir target name)
  install(CODE "set(vrak_link_dir [[${dir}]])
set(vrak_link_target [[${target}]])
set(vrak_link_name [[${name}]])")
  install(CODE [[
if(NOT IS_ABSOLUTE "${vrak_link_dir}")
  set(vrak_link_dir "${CMAKE_INSTALL_PREFIX}/${vrak_link_dir}")
endif()
set(vrak_link "$ENV{DESTDIR}${vrak_link_dir}/${vrak_link_name}")
message(STATUS "Installing: ${vrak_link} -> ${vrak_link_target}")
file(CREATE_LINK "${vrak_link_target}" "${vrak_link}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vrak_link_dir}/${vrak_link_name}")
]])
endfunction()

# The program takes its mode from the name it is run under.
foreach(alias IN ITEMS unvrak vkcat)
  vrak_install_symlink(${CMAKE_INSTALL_BINDIR} vrak ${alias})
  vrak_install_symlink(${CMAKE_INSTALL_MANDIR}/man1 vrak.1 ${alias}.1)
  vrak_install_symlink(${VRAK_BASH_COMPLETION_DIR} vrak ${alias})
endforeach()

set(CPACK_PACKAGE_NAME vrak)
set(CPACK_PACKAGE_VENDOR "The vrak developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Unix file compressor")
set(CPACK_GENERATOR TXZ)
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\.git(/|$)" "/build/" "/bench/out/" "/bench/data/" "/fuzz/corpus-run/")
include(CPack)
