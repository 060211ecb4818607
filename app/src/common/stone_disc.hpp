#pragma once
// A stone as the engines hand it on: its centre and its radius, in millimetres. The edit requests'
// stones, the source warning's footprints and the portrait's placed stones are this record.

namespace corv {

struct StoneDisc {
    double x = 0, y = 0;  // the centre
    double radius = 0;
};

}  // namespace corv
