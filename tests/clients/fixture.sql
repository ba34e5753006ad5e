-- The tables the client suite searches, typed in once on a utf8mb4 connection (this file is UTF-8)
-- and converted by the server into each set, as an application's INSERTs would be.
SET NAMES utf8mb4;
SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION';

CREATE TABLE t_utf8mb4 (id INT PRIMARY KEY, s VARCHAR(40) NOT NULL) CHARACTER SET utf8mb4;
-- Row 3's backslashes are the ones sjis stores as 0x815F; 表 (row 3, row 7) ends in the byte 0x5C
-- in Shift_JIS. Row 5's wave dash is added per table below: each set spells it its own way.
INSERT INTO t_utf8mb4 VALUES (1, '〒150-0001 東京都渋谷区'), (2, '〒1500001 東京都'),
  (3, 'C:\\tmp\\表.txt'), (4, '東大阪市'), (6, 'ソラ'), (7, '表計算');

CREATE TABLE t_sjis LIKE t_utf8mb4;
ALTER TABLE t_sjis CONVERT TO CHARACTER SET sjis;
INSERT INTO t_sjis SELECT * FROM t_utf8mb4;
CREATE TABLE t_cp932 LIKE t_utf8mb4;
ALTER TABLE t_cp932 CONVERT TO CHARACTER SET cp932;
INSERT INTO t_cp932 SELECT * FROM t_utf8mb4;
CREATE TABLE t_ujis LIKE t_utf8mb4;
ALTER TABLE t_ujis CONVERT TO CHARACTER SET ujis;
INSERT INTO t_ujis SELECT * FROM t_utf8mb4;

-- 東京〜大阪: the Shift_JIS bytes 0x8160 are 〜 (U+301C) to sjis and ～ (U+FF5E) to cp932, which
-- has no U+301C; ujis and utf8mb4 hold U+301C.
INSERT INTO t_utf8mb4 VALUES (5, '東京〜大阪');
INSERT INTO t_sjis VALUES (5, _sjis X'938C8B9E816091E58DE3');
INSERT INTO t_cp932 VALUES (5, _cp932 X'938C8B9E816091E58DE3');
INSERT INTO t_ujis VALUES (5, '東京〜大阪');

-- Tables of rules, filled by the clients themselves, each on its own connection.
CREATE TABLE rules_utf8mb4 (id INT AUTO_INCREMENT PRIMARY KEY, p VARCHAR(60) NOT NULL) CHARACTER SET utf8mb4;
CREATE TABLE rules_sjis LIKE rules_utf8mb4;
ALTER TABLE rules_sjis CONVERT TO CHARACTER SET sjis;
