package My::Suite::ZelvoraGalera;

# The server's own galera suite file does the work: its wsrep checks find the galera-4 provider
# and the state-transfer scripts and put them on PATH, and it adds the warnings that Galera's
# normal operation writes to the error log to mtr's suppressions. A machine where it finds no
# provider fails the run instead of skipping it: a skipped cluster test would read as a pass.
@ISA = qw(My::Suite);

my $galera = do './suite/galera/suite.pm';
::mtr_error("the zelvora cluster suite cannot run: " . ($galera // $@ // $!)) unless ref $galera;

bless { };
