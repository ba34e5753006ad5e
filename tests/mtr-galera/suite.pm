package My::Suite::ZelvoraGalera;

# The server's own wsrep checks find the galera-4 provider and the SST scripts and put them on
# PATH. A machine without them fails the run instead of skipping it: a skipped cluster test would
# read as a pass.
use lib 'suite';
use wsrep::common;

@ISA = qw(My::Suite);

my $why = wsrep_not_ok();
::mtr_error("the zelvora cluster suite cannot run: $why") if $why;

push @::global_suppressions,
  (
     qr(WSREP: wsrep_sst_receive_address is set to '127\.0\.0\.1),
     qr(WSREP: Could not open saved state file for reading: ),
     qr(WSREP: Could not open state file for reading: ),
     qr(WSREP: Gap in state sequence\. Need state transfer\.),
     qr(WSREP: Failed to prepare for incremental state transfer:),
     qr|WSREP: access file\(.*gvwstate.dat\) failed ?\(No such file or directory\)|,
     qr(WSREP: evs::proto.*),
     qr(WSREP: last inactive check more than .+ skipping check),
     qr|WSREP: discarding established |,
     qr(WSREP: Quorum: No node with complete state),
     qr(WSREP: Initial position was provided by configuration or SST, avoiding override),
  );

bless { };
