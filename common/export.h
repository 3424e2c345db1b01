#pragma once

// Marks the few symbols that make up the exported interface of libquorvel.
// Everything else is built with hidden visibility.
#define QUORVEL_EXPORT __attribute__((visibility("default")))
