#pragma once

// The platform's resource library: each module has translated resource files,
// one set per language, and the library tells its subscribers when the
// current language is set or changes.
//
// Files live at <root>/<language>/<file name>. The root is the folder
// "resources" beside the module's own file unless SetResourceRoot names
// another one. No language is current until SetLanguage sets one; while none
// is, no file can be loaded.
//
// Every function may be called from any thread. Handlers are always called
// with no lock of this library held, so a handler may call back into it.

#include <cstdint>

namespace ResourceApi {

// The resources of one module. Opaque; owned by the caller of OpenModule until
// it is passed to CloseModule.
struct ModuleHandle;

// Opens the resources of the module whose UTF-16 file path is given (units
// below 0x80 are ASCII, units 0xF880-0xF8FF stand for the bytes 0x80-0xFF of a
// native path, any other unit is written as UTF-8). Null for a null or empty
// path: such a call opens nothing.
ModuleHandle* OpenModule(const char16_t* path);

// The named file of the current language as a new array that the caller frees
// with delete[]; its size goes to *size. Null, with *size left alone, when the
// module or size is null, no language is current, or the file cannot be read
// whole. reserved is ignored (pass null).
uint8_t* LoadFile(ModuleHandle* module, const char* fileName, void* reserved, uint32_t* size);

// Releases a handle from OpenModule; null is ignored.
void CloseModule(ModuleHandle* module);

// A function called, without arguments, when the language is set or changes.
using LanguageHandler = void (*)();

// Registers the handler and calls it once at once, on the calling thread, for
// the current language (even when none is set). A handler registered twice
// is called twice. When memory runs out the handler is neither registered nor
// called.
void SubscribeLanguageEvents(LanguageHandler handler);
// Removes one registration of the handler; an unknown handler is ignored. A
// call of the handler that already started may still be running.
void UnsubscribeLanguageEvents(LanguageHandler handler);

// Controls for the host and for tests.

// Uses root instead of the folder beside each module, for every module, open
// or not; null or empty returns to the folder beside the module.
void SetResourceRoot(const char* root);

// Makes language (a folder name under the root) current; null or empty means
// none. Then calls every registered handler once on the calling thread, also
// when the language did not change. Concurrent calls may run the handlers on
// several threads at once.
void SetLanguage(const char* language);

}  // namespace ResourceApi
