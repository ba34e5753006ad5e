-- Removes zelvora's functions. The server unloads zelvora.so once no statement uses it.
DROP FUNCTION IF EXISTS zelvora;
DROP FUNCTION IF EXISTS zelvora_version;
