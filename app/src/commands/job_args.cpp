/*
 * Holds the shared field list that reads "jobId" into JobArgs.
 */
#include "commands/job_args.hpp"

namespace corv {

const std::initializer_list<ArgField<JobArgs>> kJobFields = {arg<&JobArgs::job_id>("jobId")};

}  // namespace corv
