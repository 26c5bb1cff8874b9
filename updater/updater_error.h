#pragma once
// The result of every updater step. 0 means success; any other value names the first
// failure of a run and ends up in the status file as "failed: <code>". Steps never throw:
// they log one line to the update log and return one of these codes. [[nodiscard]]: a code
// dropped without a look does not compile (warnings are errors); a drop that is right says
// why at `(void)`.
#include <cstdint>

enum [[nodiscard]] UpdaterError : std::int32_t {
  COPY_MODE_ERROR = -1,  // a copied file's mode could not be set (chmod's own result)
  OK = 0,
  NO_ACTIONS_ERROR = 1,
  SOURCE_SIZE_ERROR = 2,
  PATH_TOO_LONG_ERROR = 3,
  CRC_ERROR = 4,
  PARSE_ERROR = 5,
  READ_ERROR = 6,
  WRITE_ERROR = 7,
  ARCHIVE_MEMORY_ERROR = 11,
  PATCH_MEMORY_ERROR = 12,
  FILE_MEMORY_ERROR = 13,
  DIR_WALK_MEMORY_ERROR = 14,
  SIGNATURE_ERROR = 19,
  ARCHIVE_NOT_OPEN_ERROR = 20,
  PRODUCT_INFO_ERROR = 21,
  CHANNEL_ERROR = 22,
  VERSION_DOWNGRADE_ERROR = 23,
  SETTINGS_ERROR = 38,
  EXTRACT_ERROR = 39,
  EMPTY_ITEM_ERROR = 40,
  CORRUPT_PATCH_ERROR = 41,
  DIR_WALK_ERROR = 42,
  NOT_A_DIRECTORY_ERROR = 46,
  NOT_A_FILE_ERROR = 47,
  RENAME_NOT_A_FILE_ERROR = 48,
  COPY_WRITE_ERROR = 61,
  REMOVE_ERROR = 62,
  CREATE_NEW_FILE_ERROR = 63,
  PATCH_WRITE_ERROR = 64,
  FILE_NOT_WRITABLE_ERROR = 67,
  DIR_NOT_WRITABLE_ERROR = 68,
  EXTRACT_WRITE_ERROR = 70,
  INVALID_INSTALL_DIR_ERROR = 75,
  INVALID_WORKING_DIR_ERROR = 76,
  INVALID_CALLBACK_PATH_ERROR = 77,
  CALLBACK_NOT_IN_INSTALL_DIR_ERROR = 78,
};
