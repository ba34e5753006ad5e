-- The demo's sample data: fictional people, addresses and phone numbers, and a few single-byte words.
-- This file is UTF-8. The rows are typed once, into the utf8mb4 table, and copied into the sjis and
-- ujis tables, so the server converts them and the bytes stored there really are Shift_JIS and
-- EUC-JP (scripts/demo checks them with HEX()). Strict mode turns a character that has no place in
-- the target set into an error instead of a silent '?'.
SET NAMES utf8mb4;
SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION';

-- Given names avoid ー and the kana iteration marks: Unicode and the JIS tables put those in
-- different scripts, and the demo shows the three tables agreeing on the characters that matter.
-- Row 5's postcode lacks its hyphen and its phone is unknown, on purpose.
CREATE TABLE people_utf8mb4 (
  id INT PRIMARY KEY,
  family VARCHAR(20) NOT NULL,
  given VARCHAR(20) NOT NULL,
  kana VARCHAR(40) NOT NULL,
  address VARCHAR(80) NOT NULL,
  phone VARCHAR(20)
) DEFAULT CHARSET = utf8mb4;

INSERT INTO people_utf8mb4 VALUES
  (1, '佐々木', '美咲', 'ササキ ミサキ', '〒060-0042 北海道札幌市中央区みどり町4-2', '011-555-0142'),
  (2, '能登', '表太', 'ノト ヒョウタ', '〒920-0853 石川県金沢市表町1-7', '076-555-0198'),
  (3, '曽根', 'ソラ', 'ソネ ソラ', '〒150-0001 東京都渋谷区さくら坂2-11-5', '090-5555-0123'),
  (4, '山田', 'はなこ', 'ヤマダ ハナコ', '〒530-0001 大阪府大阪市北区うめだ3-3-3', '06-5555-0177'),
  (5, '木村', '花子', 'キムラ ハナコ', '〒6048005 京都府京都市中京区河原町通9', NULL),
  (6, '佐佐木', '健', 'ササキ ケン', '〒231-0023 神奈川県横浜市中区山下町8-1', '045-555-0110'),
  (7, '田中', 'マリア', 'タナカ マリア', '〒812-0011 福岡県福岡市博多区中洲5-6', '080-5555-0166'),
  (8, '野々村', 'ゆい', 'ノノムラ ユイ', '〒460-0008 愛知県名古屋市中区栄7-7', '052-555-0134');

-- The same table in the two Japanese sets; the copy converts every value.
CREATE TABLE people_sjis LIKE people_utf8mb4;
ALTER TABLE people_sjis CONVERT TO CHARACTER SET sjis;
INSERT INTO people_sjis SELECT * FROM people_utf8mb4;

CREATE TABLE people_ujis LIKE people_utf8mb4;
ALTER TABLE people_ujis CONVERT TO CHARACTER SET ujis;
INSERT INTO people_ujis SELECT * FROM people_utf8mb4;

-- Patterns kept in a table, in the same character set as the addresses they are matched against.
-- They hold no backslash: typed in from this UTF-8 file, sjis would store one as ＼ (0x815F), and
-- an escape would become plain text. Hokkaido has no rule, so a LEFT JOIN shows it unmatched.
CREATE TABLE region_rules (
  region VARCHAR(20) NOT NULL,
  pattern VARCHAR(100) NOT NULL
) DEFAULT CHARSET = sjis;
INSERT INTO region_rules VALUES
  ('関東', '^〒[0-9-]+ (東京都|神奈川県|千葉県|埼玉県)'),
  ('中部・北陸', '^〒[0-9-]+ (愛知県|静岡県|石川県|富山県)'),
  ('関西', '^〒[0-9-]+ (大阪府|京都府|兵庫県)'),
  ('九州', '^〒[0-9-]+ (福岡県|熊本県|鹿児島県)');

CREATE TABLE words_latin1 (
  id INT PRIMARY KEY,
  word VARCHAR(40) NOT NULL
) DEFAULT CHARSET = latin1;
INSERT INTO words_latin1 VALUES
  (1, 'Crème brûlée'),
  (2, 'CAFÉ AU LAIT'),
  (3, 'café crème'),
  (4, 'Straße'),
  (5, 'STRASSE'),
  (6, 'Ærøskøbing'),
  (7, 'naïve');

CREATE TABLE words_koi8r (
  id INT PRIMARY KEY,
  word VARCHAR(40) NOT NULL
) DEFAULT CHARSET = koi8r;
INSERT INTO words_koi8r VALUES
  (1, 'Москва'),
  (2, 'МОСКВА'),
  (3, 'Привет');
