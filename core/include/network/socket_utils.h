#pragma once

// Small helpers over socket descriptors. Safe from any thread.

// Prepares the platform's network layer; called before any socket is created
// or any address is converted. Always true.
bool InitNetwork();

// A new socket descriptor, close-on-exec, or -1 with errno set.
int CreateSocket(int family, int type, int protocol);

// Marks descriptor close-on-exec unless it is -1; returns it unchanged.
int SetCloseOnExec(int descriptor);

// Switches O_NONBLOCK on or off. False for descriptor -1 or when the flags
// cannot be read or set; true when the flag already had the wanted value.
bool SetNonBlocking(int descriptor, bool on);
