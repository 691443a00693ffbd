-- The benchmark table: 1,000,000 deterministic rows, about 150 MB with its
-- index. Every value is computed from the row number, so two builds give the
-- same file contents. The multipliers are prime to the moduli, which makes
-- "score" unique (a sort by it has no ties, so every engine agrees on each
-- page) and spreads the other values over their ranges.
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
PRAGMA page_size = 4096;
CREATE TABLE t(
  id      INTEGER PRIMARY KEY,
  name    TEXT,
  email   TEXT,
  city    TEXT,
  note    TEXT,
  score   REAL,
  created DATETIME,
  tag     BLOB
);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
INSERT INTO t
SELECT i,
       rtrim(substr('alpha  bravo  charliedelta  echo   foxtrotgolf   hotel  ', (i % 8) * 7 + 1, 7))
         || '_' || printf('%05d', (i * 7) % 99991),
       printf('u%07d@%s.example', (i * 48271) % 9999991,
              rtrim(substr('mail  post  inbox letterwire  ', (i % 5) * 6 + 1, 6))),
       rtrim(substr('Oslo     Lima     Porto    Quito    Dakar    Hanoi    Perth    Riga     ',
                    (i % 8) * 9 + 1, 9)),
       substr('Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor '
              || 'incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud '
              || 'exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat. Duis aute irure '
              || 'dolor in reprehenderit in voluptate velit esse cillum dolore eu fugiat nulla pariatur.',
              1 + (i * 13) % 250, 30 + i % 31),
       ((i * 7919) % 1000003) / 100.0,
       datetime(1500000000 + i * 97, 'unixepoch'),
       CAST(printf('%08x', (i * 2246822519) % 4294967291) AS BLOB)
FROM n;
CREATE INDEX t_name ON t(name);
-- The same rows without the BLOB column: the page of t against this one
-- shows what the BLOB cells cost.
CREATE VIEW t_noblob AS SELECT id, name, email, city, note, score, created FROM t;
