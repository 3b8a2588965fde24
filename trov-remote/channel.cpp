// File: trov-remote/channel.cpp
// The session plumbing is templated over each session's event type; this unit only anchors the
// library.
#include "trov-remote/channel.hpp"
