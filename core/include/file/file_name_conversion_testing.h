#pragma once

// Test seams of the file-name converter (file_name_conversion.h). For tests
// and benchmarks only. Each takes the converter lock, so other threads may
// be converting meanwhile.

namespace FileTesting {

// Closes the converter if it is open. The next conversion that needs one
// opens the converter called name (copied; null gives ICU's default, as the
// library always uses), so a test can choose the charset, or make the
// opening fail with a name ICU does not know.
void ResetFileNameConverter(const char* name);

// Whether the converter is open now.
bool IsFileNameConverterOpen();

// Opens the converter as the first conversion that needs it would; false
// when ICU cannot.
bool OpenFileNameConverter();

}  // namespace FileTesting
