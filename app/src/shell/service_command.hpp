#pragma once
// A command registered with services of its own (engines, hooks, the clock): the row keeps one
// shared copy of what it was registered with, and each call works on a copy of its own that runs
// on the command's clock.

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "shell/command_declaration.hpp"
#include "shell/command_table.hpp"

namespace corv {

// The services of one call: `services` on the command's own clock, so that a test moving the clock
// moves every step.
template <class Services>
std::shared_ptr<Services> services_on_command_clock(const CommandContext& context, Services services) {
    auto held = std::make_shared<Services>(std::move(services));
    held->clock = context.clock_or_steady();
    return held;
}

// Adds the one row of a command that reads `fields` and whose body is
// `body(CommandContext&, Args&&, const std::shared_ptr<const Services>&)`.
template <class Args, class Services, class Body>
std::expected<void, std::string> add_service_command(CommandTable& table, const CommandSpec& spec,
                                                     std::initializer_list<ArgField<Args>> fields, Services services,
                                                     Body body) {
    auto shared = std::make_shared<const Services>(std::move(services));
    return add_rows(table, {
                               declare_command<Args>(spec, fields,
                                                     [shared, body](CommandContext& context, Args&& args) {
                                                         body(context, std::move(args), shared);
                                                     }),
                           });
}

// The same for a command that reads one argument.
template <class Args, class Services, class Body>
std::expected<void, std::string> add_service_command(CommandTable& table, const CommandSpec& spec,
                                                     ArgField<Args> field, Services services, Body body) {
    return add_service_command<Args>(table, spec, std::initializer_list<ArgField<Args>>{field}, std::move(services),
                                     std::move(body));
}

}  // namespace corv
