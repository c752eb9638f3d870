# What `cmake --install` puts where, and the packages CPack makes.
include(GNUInstallDirs)
install(TARGETS zymbo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
