# fish completion for qavix
set -l commands daemon setup unlock status list run add set import rm clear extend wa-state help

function __qavix_names
    qavix list 2>/dev/null | string replace -rf '^  ' ''
end

complete -c qavix -f
complete -c qavix -n "not __fish_seen_subcommand_from $commands" -l version -d 'Show the version'
complete -c qavix -n "not __fish_seen_subcommand_from $commands" -a daemon -d 'Start the daemon in the foreground'
complete -c qavix -n "not __fish_seen_subcommand_from $commands" -a setup -d 'Register a passkey'
complete -c qavix -n "not __fish_seen_subcommand_from $commands" -a unlock -d 'Unlock the vault with a passkey'
complete -c qavix -n "not __fish_seen_subcommand_from $commands" -a status -d 'Show the session status'
complete -c qavix -n "not __fish_seen_subcommand_from $commands" -a list -d 'List secret names'
complete -c qavix -n "not __fish_seen_subcommand_from $commands" -a run -d 'Run a command with $env[NAME] substitution'
complete -c qavix -n "not __fish_seen_subcommand_from $commands" -a add -d 'Add KEY=VALUE secrets'
complete -c qavix -n "not __fish_seen_subcommand_from $commands" -a set -d 'Set one secret from standard input'
complete -c qavix -n "not __fish_seen_subcommand_from $commands" -a import -d 'Add the secrets of a dotenv file'
complete -c qavix -n "not __fish_seen_subcommand_from $commands" -a rm -d 'Remove secrets'
complete -c qavix -n "not __fish_seen_subcommand_from $commands" -a clear -d 'End the session'
complete -c qavix -n "not __fish_seen_subcommand_from $commands" -a extend -d 'Extend the session timer'
complete -c qavix -n "not __fish_seen_subcommand_from $commands" -a wa-state -d 'Show the passkey settings'
complete -c qavix -n "not __fish_seen_subcommand_from $commands" -a help -d "Show a command's help"

complete -c qavix -n "__fish_seen_subcommand_from $commands" -s h -l help -d 'Show help'
complete -c qavix -n "__fish_seen_subcommand_from setup unlock" -l local -d 'Use a browser on this machine'
complete -c qavix -n "__fish_seen_subcommand_from setup unlock" -l remote -d 'Use the phone through the relay'
complete -c qavix -n "__fish_seen_subcommand_from unlock extend" -l ttl -x -d 'Lifetime in seconds'
complete -c qavix -n "__fish_seen_subcommand_from status list run rm import" -l json -d 'Print the answer as JSON'
complete -c qavix -n "__fish_seen_subcommand_from import" -F
complete -c qavix -n "__fish_seen_subcommand_from rm set" -a '(__qavix_names)'
complete -c qavix -n "__fish_seen_subcommand_from help" -a "$commands"
