-- Registers zelvora's functions. zelvora.so must already be in the server's plugin directory
-- (SELECT @@plugin_dir), on this server and on every replica or cluster node that will run
-- statements using them.
CREATE FUNCTION IF NOT EXISTS zelvora RETURNS INTEGER SONAME 'zelvora.so';
CREATE FUNCTION IF NOT EXISTS zelvora_version RETURNS STRING SONAME 'zelvora.so';
