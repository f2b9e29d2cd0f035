// The process-wide singletons are created by static initialisation, before main, in one fixed
// order across all translation units:
//   1 footBuffer, 2 lastFootAt, 3 resizeSem, 4 snapNamePattern, 5 tracks, 6 cooldowns,
//   7 vdoRing, 8 gifRing, 9 appLog, 10 lastEmitByTrack, 11 mdbEventCh.
// Each definition carries QF_SINGLETON(n) with its place in that list; the priorities run before
// every ordinary static object, so no static initialiser ever meets one of them unbuilt.
#pragma once

#define QF_SINGLETON(order) __attribute__((init_priority(1000 + (order))))
