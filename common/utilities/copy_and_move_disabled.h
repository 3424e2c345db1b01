#pragma once

namespace common {

// Base that removes copy and move from a derived type T.
template <typename T>
class copy_and_move_disabled {
public:
    copy_and_move_disabled(const copy_and_move_disabled&) = delete;
    copy_and_move_disabled(copy_and_move_disabled&&) = delete;
    copy_and_move_disabled& operator=(const copy_and_move_disabled&) = delete;
    copy_and_move_disabled& operator=(copy_and_move_disabled&&) = delete;

protected:
    copy_and_move_disabled() = default;
    ~copy_and_move_disabled() = default;
};

}  // namespace common
