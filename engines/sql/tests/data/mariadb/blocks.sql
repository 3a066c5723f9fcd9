-- Stored routines in the shape of mysql-test/main's sp tests, without a
-- DELIMITER command: a block closed with END; and then IF, CASE, WHILE,
-- LOOP or REPEAT.
create table t2 (a int);
create procedure p_after_end(i int)
begin
  begin
    select 1;
  end;
  if i > 0 then
    insert into t2 values (i);
  end if;
  begin end;
  case i
    when 1 then select 'one';
    else select 'other';
  end case;
  begin end;
  while i > 0 do
    set i = i - 1;
  end while;
  begin end;
  l1: loop
    leave l1;
  end loop l1;
  begin end;
  repeat
    set i = i + 1;
  until i > 3 end repeat;
  select i;
end;
call p_after_end(1);
/*!40101 SET @saved_cs_client = @@character_set_client */;
/*!40101 SELECT @saved_cs_client */;
select a from t2;
drop procedure p_after_end;
drop table t2;
