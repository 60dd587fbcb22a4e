-- The articles table the service reads. Another program fills it in
-- production; here it is created for the tests and the demo. Safe to re-run.
create table if not exists articles (
    id           bigint primary key,
    title        text,
    content      text,
    slug         text,
    original_url text,
    source_id    bigint,
    created_at   timestamp with time zone
);

-- The day listing selects a range of created_at, newest id first.
create index if not exists articles_created_at on articles (created_at);
