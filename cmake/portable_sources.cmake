# The portable engine's sources, relative to the project's root: the one list of them, for the
# engine's target in the cross build and for the native builds of tests/fuzz, which compile them
# themselves with their sanitizers.
set(KTUPDATE_PORTABLE_ENGINE_SOURCES
  engine/command_line.cpp
  engine/path_rules.cpp
  engine/disk_file_path.cpp
  engine/helper_files.cpp
  engine/program_file.cpp
  engine/update_request.cpp
  engine/replacement.cpp
  engine/tidy_up.cpp
  engine/vendor_rule.cpp
  engine/update_run.cpp)
