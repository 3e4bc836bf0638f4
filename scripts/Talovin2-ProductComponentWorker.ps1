# Talovin2-ProductComponentWorker.ps1: the worker script that talovin2-product-component-worker
# runs for its role (input, core, ndi, operatorMonitor), with the add-on host's lifecycle options.
#
# This is the placeholder shipped with the project: the real script belongs to the product and
# lies outside this repository. On a development machine `pwsh` on PATH is the project's stand-in
# (tools/pwsh-stand-in), which acts as the worker itself and does not read this file; the launcher
# only needs it to exist in <install root>/scripts.
# Arguments arrive as "--role <role>" then the host's "--stop-event", "--ready-event" and
# "--heartbeat-event" pairs, in GNU style, so they are read from $args rather than bound.
$role = ''
for ($i = 0; $i -lt $args.Count - 1; $i++) {
    if ($args[$i] -ceq '--role') { $role = $args[$i + 1]; break }
}

[Console]::Error.WriteLine("Talovin2-ProductComponentWorker.ps1 is a placeholder: role '$role' has no worker here.")
exit 1
