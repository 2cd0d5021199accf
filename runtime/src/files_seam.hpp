#pragma once
// The one place the test support reaches into atomic writes (see rt::FailBeforeRename); not
// part of the runtime's interface.

namespace halvo::rt::detail {

void set_fail_before_rename(bool on);

}  // namespace halvo::rt::detail
