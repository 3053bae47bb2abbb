# Windows only: the windows as Windows sees them, drawn by Wine on the test X server.
trivalon_test(tst_windowsforms X11 LIBS installer editor credits)
# The programs' design headers share file names (form1design.h, form2design.h): named by folder.
target_include_directories(tst_windowsforms PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(tst_windowsforms PRIVATE SAMPLE_DIR="${sample_dir}" AUTHOR_EXE="Z:$<TARGET_FILE:Author>")
target_link_libraries(tst_windowsforms PRIVATE user32 gdi32)
add_dependencies(tst_windowsforms Author)
# The Windows file code of the installer and the editor on a Windows file system.
trivalon_test(tst_copyengine_win LIBS installer editor)
