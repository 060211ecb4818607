#pragma once
// The arguments of every command that names one job by its "jobId" and nothing more: the finish,
// abort and cancel commands of the uploads and jobs the page runs.

#include <cstdint>
#include <initializer_list>

#include "shell/command_declaration.hpp"

namespace corv {

struct JobArgs {
    std::uint64_t job_id = 0;
};

extern const std::initializer_list<ArgField<JobArgs>> kJobFields;

}  // namespace corv
